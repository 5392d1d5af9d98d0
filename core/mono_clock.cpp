/*
 * Gives milliseconds from the steady clock unless a test has installed its own function, held in
 * an atomic so threads may read it meanwhile.
 */
#include "core/mono_clock.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<int64_t (*)()> g_TestClock{nullptr};
}

int64_t MonotonicMs() {
    if (auto clock = g_TestClock.load()) return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SetMonotonicClockForTesting(int64_t (*clockMs)()) { g_TestClock = clockMs; }
