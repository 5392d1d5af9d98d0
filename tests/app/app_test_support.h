#pragma once
// Helpers shared by the main-window and application tests.
#include <QTest>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "core/stores.h"

// Spins the event loop until done() holds or ms pass; false on time-out.
inline bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QTest::qWait(20);
    }
    return true;
}

inline size_t DeviceCount() {
    std::lock_guard<CLock> lock(g_DevicesLock);
    return g_Devices.size();
}
