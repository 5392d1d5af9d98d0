#pragma once
// Diverted hosts and the jobs that divert or release them.
//
// A job runs on the task thread: it first admits or erases the host's entry
// under g_FlowDivisionLock, then, when admitted, plays the router script
// without holding any lock.
#include <cstdint>
#include <list>

#include "core/lock.h"

// One diverted host or network. Addresses are in network byte order.
struct FlowDivisionEntry {
    uint32_t address = 0;
    uint32_t netmask = 0;       // 255.255.255.255 for a single host
    uint32_t nexthop = 0;       // 0 = none
    int64_t start_time = 0;     // seconds since 1970, when the job began
    int64_t release_time = 0;   // seconds since 1970; never 0 in a stored entry

    // Same network, each side under its own mask.
    bool operator==(const FlowDivisionEntry& other) const {
        return (address & netmask) == (other.address & other.netmask);
    }
};

// Diverted hosts in the order they were admitted, at most one per network.
// Only RunFlowDivision changes the list; everybody else reads it under the lock.
extern std::list<FlowDivisionEntry> g_FlowDivisionEntries;
extern CLock g_FlowDivisionLock;

// Queues a divert job (release time in the future) or a cancel job (release
// time 0) on g_TaskThread. The release time travels as its low 32 bits.
void StartFlowDivision(uint32_t address, uint32_t netmask, uint32_t nexthop, int64_t releaseTime);

// The queued job: runs RunFlowDivision once and returns 0, so it is never queued again.
int32_t FlowDivisionTask(uint32_t address, uint32_t netmask, uint32_t nexthop, uint32_t releaseTime);

// An entry with exactly this address (not network) whose release time is 0
// (cancelPending set) or not 0 (clear). Takes g_FlowDivisionLock.
bool FlowDivisionHasEntry(uint32_t address, bool cancelPending);

// An entry with exactly this address. Takes g_FlowDivisionLock.
bool IsFlowDiverted(uint32_t address);

// One divert (release time not 0) or cancel (0) request: admission, then the
// script's matching variant against the routers, each command's block appended
// to flowdiv.log in the current directory with every secret erased.
void RunFlowDivision(uint32_t address, uint32_t netmask, uint32_t nexthop, int64_t releaseTime);
