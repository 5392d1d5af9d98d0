#include "flowdiv/flow_division.h"

#include <ctime>
#include <mutex>

#include "core/thread.h"
#include "flowdiv/script_runner.h"

std::list<FlowDivisionEntry> g_FlowDivisionEntries;
CLock g_FlowDivisionLock;

void StartFlowDivision(uint32_t address, uint32_t netmask, uint32_t nexthop, int64_t releaseTime) {
    // The queue carries 32-bit words: the second count is exact until 2106.
    g_TaskThread.AddTask(&FlowDivisionTask, address, netmask, nexthop,
                         static_cast<uint32_t>(static_cast<uint64_t>(releaseTime)));
}

int32_t FlowDivisionTask(uint32_t address, uint32_t netmask, uint32_t nexthop, uint32_t releaseTime) {
    RunFlowDivision(address, netmask, nexthop, static_cast<int64_t>(releaseTime));
    return 0;
}

bool FlowDivisionHasEntry(uint32_t address, bool cancelPending) {
    std::lock_guard<CLock> guard(g_FlowDivisionLock);
    for (const FlowDivisionEntry& e : g_FlowDivisionEntries) {
        if (e.address == address && (e.release_time == 0) == cancelPending) return true;
    }
    return false;
}

bool IsFlowDiverted(uint32_t address) {
    std::lock_guard<CLock> guard(g_FlowDivisionLock);
    for (const FlowDivisionEntry& e : g_FlowDivisionEntries) {
        if (e.address == address) return true;
    }
    return false;
}

namespace {

// Appends (divert of an unlisted network) or erases (cancel of a listed one);
// false when the request has nothing to do.
bool Admit(const FlowDivisionEntry& request) {
    std::lock_guard<CLock> guard(g_FlowDivisionLock);
    for (auto it = g_FlowDivisionEntries.begin(); it != g_FlowDivisionEntries.end(); ++it) {
        if (*it == request) {
            if (request.release_time != 0) return false;
            g_FlowDivisionEntries.erase(it);
            return true;
        }
    }
    if (request.release_time == 0) return false;
    g_FlowDivisionEntries.push_back(request);
    return true;
}

}  // namespace

void RunFlowDivision(uint32_t address, uint32_t netmask, uint32_t nexthop, int64_t releaseTime) {
    FlowDivisionEntry request;
    request.address = address;
    request.netmask = netmask;
    request.nexthop = nexthop;
    request.start_time = static_cast<int64_t>(std::time(nullptr));
    request.release_time = releaseTime;
    // The list changes before the router is contacted, whatever the script's outcome.
    if (!Admit(request)) return;
    PlayFlowDivisionScript(address, netmask, nexthop, releaseTime != 0);
}
