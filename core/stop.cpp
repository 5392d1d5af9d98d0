/*
 * Holds the stop requests as separate flags, so a new run can take back the exit request while a
 * stop signal stays set, and keeps one device flag pointer per thread.
 */
#include "core/stop.h"

namespace {
std::atomic<bool> g_Signalled{false};
std::atomic<bool> g_Exiting{false};
thread_local const std::atomic<int32_t>* t_StopFlag = nullptr;
}  // namespace

void NoteStopSignal() { g_Signalled = true; }
void RequestProgramStop() { g_Exiting = true; }
bool ProgramStopRequested() { return g_Signalled || g_Exiting; }
void ClearProgramStop() { g_Exiting = false; }

void SetThreadStopFlag(const std::atomic<int32_t>* flag) { t_StopFlag = flag; }
bool ThreadStopRequested() { return t_StopFlag && t_StopFlag->load() != 0; }
