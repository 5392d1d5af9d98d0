#pragma once
// Critical section behind every lock of the program. Re-entrant: the evaluation
// takes the diverted-host lock again while holding it.
//
// Lock order (take from left to right, never the other way):
//   g_DevicesLock > a device's own lock
//   g_MergedHostsLock > g_FlowDivisionLock > { task queue lock, g_EventsLock }
//   g_MergedHostsLock > the database queue's lock >
//     { the spare host records' lock, the count of driver threads }
//   The task queue lock, g_EventsLock, g_AddressGroupsLock and a device's wait
//   mutex (its poll thread's stop wake-up) are innermost: nothing else is taken
//   while one of them is held.
//   So are the descriptor gate's lock (core/socket.cpp), the lock of the kept
//   resolver channels (core/resolve.cpp) and an HTTP client's lock of its
//   request's multi handle: each covers a check, an opening or a swap, never
//   a file read or a wait on a peer.
#include <mutex>

class CLock {
public:
    CLock() = default;
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }

    // For std::lock_guard / std::unique_lock.
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};
