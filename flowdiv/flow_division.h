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
    int64_t deadline = 0;       // monotonic seconds: released once past it
    uint32_t generation = 0;    // tells this diversion from a later one of the same network
    bool cancelQueued = false;  // its release waits on the task queue

    // Same network, each side under its own mask.
    bool operator==(const FlowDivisionEntry& other) const {
        return (address & netmask) == (other.address & other.netmask);
    }
};

// Diverted hosts in the order they were admitted, at most one per network.
// Only the jobs add and erase entries, and only QueueFlowDivisionRelease marks
// one; everybody else reads the list under the lock.
extern std::list<FlowDivisionEntry> g_FlowDivisionEntries;
extern CLock g_FlowDivisionLock;

// Queues a divert job (release time in the future) or a cancel job (release
// time 0) on g_TaskThread. The release time travels as its low 32 bits; the
// monotonic deadline that goes with it is kept aside for the job (without
// one, it is the release time's distance from now). A divert of a network
// whose latest queued job is a divert is not queued again: false.
bool StartFlowDivision(uint32_t address, uint32_t netmask, uint32_t nexthop, int64_t releaseTime);
bool StartFlowDivision(uint32_t address, uint32_t netmask, uint32_t nexthop, int64_t releaseTime,
                       int64_t deadline);

// Queues the release of one listed entry and marks it, so it is queued once.
// Its job erases that entry only, never a later diversion of the same network.
// Call under g_FlowDivisionLock with an entry of the list.
void QueueFlowDivisionRelease(FlowDivisionEntry& entry);

// The queued jobs: each runs once and returns 0, so it is never queued again.
int32_t FlowDivisionTask(uint32_t address, uint32_t netmask, uint32_t nexthop, uint32_t releaseTime);
int32_t FlowDivisionReleaseTask(uint32_t address, uint32_t netmask, uint32_t nexthop, uint32_t generation);

// A divert of exactly this address waits on the task queue (not cancelled by
// a job queued after it). Takes g_FlowDivisionLock.
bool FlowDivisionDivertQueued(uint32_t address);

// An entry with exactly this address (not network) whose release time is 0
// (cancelPending set) or not 0 (clear). Takes g_FlowDivisionLock.
bool FlowDivisionHasEntry(uint32_t address, bool cancelPending);

// An entry with exactly this address. Takes g_FlowDivisionLock.
bool IsFlowDiverted(uint32_t address);

// One divert (release time not 0) or cancel (0) request: admission, then the
// script's matching variant against the routers, each command's block appended
// to flowdiv.log in the current directory with every secret erased.
void RunFlowDivision(uint32_t address, uint32_t netmask, uint32_t nexthop, int64_t releaseTime);
