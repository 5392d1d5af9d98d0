#include "flowdiv/flow_division.h"

#include <ctime>
#include <deque>
#include <mutex>

#include "core/mono_clock.h"
#include "core/thread.h"
#include "flowdiv/script_runner.h"

std::list<FlowDivisionEntry> g_FlowDivisionEntries;
CLock g_FlowDivisionLock;

namespace {

// The monotonic deadline of a queued divert, which the job's 32-bit words
// cannot carry. Guarded by g_FlowDivisionLock.
struct QueuedDeadline {
    uint32_t address, netmask, nexthop, release;
    int64_t deadline;
};
std::deque<QueuedDeadline> g_QueuedDeadlines;
// A job dropped from the queue (at exit) leaves its record: keep them few.
constexpr size_t kMaxQueuedDeadlines = 4096;

uint32_t g_LastGeneration = 0;  // guarded by g_FlowDivisionLock

uint32_t Low32(int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value)); }

int64_t DeadlineOf(int64_t releaseTime) {
    return MonotonicSeconds() + (releaseTime - static_cast<int64_t>(std::time(nullptr)));
}

// The deadline kept for this divert job, else one from its release time.
int64_t TakeDeadline(uint32_t address, uint32_t netmask, uint32_t nexthop, int64_t releaseTime) {
    std::lock_guard<CLock> guard(g_FlowDivisionLock);
    for (auto it = g_QueuedDeadlines.begin(); it != g_QueuedDeadlines.end(); ++it) {
        if (it->address == address && it->netmask == netmask && it->nexthop == nexthop &&
            it->release == Low32(releaseTime)) {
            const int64_t deadline = it->deadline;
            g_QueuedDeadlines.erase(it);
            return deadline;
        }
    }
    return DeadlineOf(releaseTime);
}

FlowDivisionEntry Network(uint32_t address, uint32_t netmask) {
    FlowDivisionEntry e;
    e.address = address;
    e.netmask = netmask;
    return e;
}

bool IsDivert(const TaskNode& node) { return node.function == &FlowDivisionTask && node.args[3] != 0; }
bool IsFlowDivisionJob(const TaskNode& node) {
    return node.function == &FlowDivisionTask || node.function == &FlowDivisionReleaseTask;
}

// Appends (divert of an unlisted network) or erases (cancel of a listed one;
// with a generation, only that entry); false when the request has nothing to do.
bool Admit(FlowDivisionEntry& request, uint32_t cancelGeneration) {
    std::lock_guard<CLock> guard(g_FlowDivisionLock);
    for (auto it = g_FlowDivisionEntries.begin(); it != g_FlowDivisionEntries.end(); ++it) {
        if (*it == request) {
            if (request.release_time != 0) return false;
            if (cancelGeneration != 0 && it->generation != cancelGeneration) return false;
            g_FlowDivisionEntries.erase(it);
            return true;
        }
    }
    if (request.release_time == 0) return false;
    if (++g_LastGeneration == 0) ++g_LastGeneration;
    request.generation = g_LastGeneration;
    g_FlowDivisionEntries.push_back(request);
    return true;
}

void Run(FlowDivisionEntry request, uint32_t cancelGeneration) {
    request.start_time = static_cast<int64_t>(std::time(nullptr));
    // The list changes before the router is contacted, whatever the script's outcome.
    if (!Admit(request, cancelGeneration)) return;
    PlayFlowDivisionScript(request.address, request.netmask, request.nexthop, request.release_time != 0);
}

}  // namespace

bool StartFlowDivision(uint32_t address, uint32_t netmask, uint32_t nexthop, int64_t releaseTime) {
    return StartFlowDivision(address, netmask, nexthop, releaseTime, releaseTime ? DeadlineOf(releaseTime) : 0);
}

bool StartFlowDivision(uint32_t address, uint32_t netmask, uint32_t nexthop, int64_t releaseTime,
                       int64_t deadline) {
    std::lock_guard<CLock> guard(g_FlowDivisionLock);
    if (releaseTime != 0) {
        // The latest queued job of the network decides: a divert waits already,
        // or a cancel comes first and this divert is wanted after it.
        const FlowDivisionEntry network = Network(address, netmask);
        bool queued = false;
        g_TaskThread.ForEachTask([&](const TaskNode& node) {
            if (IsFlowDivisionJob(node) && Network(node.args[0], node.args[1]) == network) queued = IsDivert(node);
        });
        if (queued) return false;
        const int64_t now = MonotonicSeconds();
        while (!g_QueuedDeadlines.empty() &&
               (g_QueuedDeadlines.size() >= kMaxQueuedDeadlines || g_QueuedDeadlines.front().deadline < now))
            g_QueuedDeadlines.pop_front();
        g_QueuedDeadlines.push_back({address, netmask, nexthop, Low32(releaseTime), deadline});
    }
    // The queue carries 32-bit words: the second count is exact until 2106.
    g_TaskThread.AddTask(&FlowDivisionTask, address, netmask, nexthop, Low32(releaseTime));
    return true;
}

void QueueFlowDivisionRelease(FlowDivisionEntry& entry) {
    entry.cancelQueued = true;
    g_TaskThread.AddTask(&FlowDivisionReleaseTask, entry.address, entry.netmask, entry.nexthop, entry.generation);
}

int32_t FlowDivisionTask(uint32_t address, uint32_t netmask, uint32_t nexthop, uint32_t releaseTime) {
    RunFlowDivision(address, netmask, nexthop, static_cast<int64_t>(releaseTime));
    return 0;
}

int32_t FlowDivisionReleaseTask(uint32_t address, uint32_t netmask, uint32_t nexthop, uint32_t generation) {
    FlowDivisionEntry request = Network(address, netmask);
    request.nexthop = nexthop;
    Run(request, generation);
    return 0;
}

bool FlowDivisionHasEntry(uint32_t address, bool cancelPending) {
    std::lock_guard<CLock> guard(g_FlowDivisionLock);
    for (const FlowDivisionEntry& e : g_FlowDivisionEntries) {
        if (e.address == address && (e.release_time == 0) == cancelPending) return true;
    }
    return false;
}

bool FlowDivisionDivertQueued(uint32_t address) {
    std::lock_guard<CLock> guard(g_FlowDivisionLock);
    bool queued = false;
    g_TaskThread.ForEachTask([&](const TaskNode& node) {
        if (IsFlowDivisionJob(node) && node.args[0] == address) queued = IsDivert(node);
    });
    return queued;
}

bool IsFlowDiverted(uint32_t address) {
    std::lock_guard<CLock> guard(g_FlowDivisionLock);
    for (const FlowDivisionEntry& e : g_FlowDivisionEntries) {
        if (e.address == address) return true;
    }
    return false;
}

void RunFlowDivision(uint32_t address, uint32_t netmask, uint32_t nexthop, int64_t releaseTime) {
    FlowDivisionEntry request = Network(address, netmask);
    request.nexthop = nexthop;
    request.release_time = releaseTime;
    if (releaseTime != 0) request.deadline = TakeDeadline(address, netmask, nexthop, releaseTime);
    Run(request, 0);
}
