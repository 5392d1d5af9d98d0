#pragma once
// A clock that no step of the system time moves: intervals and deadlines are
// measured on it, while the wall clock stays what is shown, logged and written.
#include <cstdint>

// Milliseconds since an arbitrary start (the system's steady clock).
int64_t MonotonicMs();
inline int64_t MonotonicSeconds() { return MonotonicMs() / 1000; }

// Tests: the clock MonotonicMs reads; null restores the steady clock.
void SetMonotonicClockForTesting(int64_t (*clockMs)());
