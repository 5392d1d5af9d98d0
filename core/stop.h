#pragma once
// The program's stop: once it is asked for, alarms are still recorded but no
// new alarm mail or SMS call starts, so the exit waits at most for the one
// call under way.
#include <atomic>
#include <cstdint>

// Any thread, the stop-signal thread included. A stop signal is never taken back.
void NoteStopSignal();
// OK in the exit confirmation, or the exit itself.
void RequestProgramStop();
bool ProgramStopRequested();
// The start of a run of the main window: the stop of an earlier run (tests run
// several in one process) is over; a stop signal is not.
void ClearProgramStop();

// Poll thread: the stop flag of its device, consulted before an alarm call
// (exit, Delete, replacement). Null on other threads.
void SetThreadStopFlag(const std::atomic<int32_t>* flag);
bool ThreadStopRequested();
