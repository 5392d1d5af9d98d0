#pragma once
// For the tests of bounds in all: requests that peers try to hold for ever.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/http.h"
#include "tools/http_peer.h"

// Every HTTP bound in all at percent/100 of its value while in scope.
struct ScaledRequestLimits {
    explicit ScaledRequestLimits(uint32_t percent) { CHttpClient::ScaleRequestLimitsForTesting(percent); }
    ~ScaledRequestLimits() { CHttpClient::ScaleRequestLimitsForTesting(100); }
    ScaledRequestLimits(const ScaledRequestLimits&) = delete;
    ScaledRequestLimits& operator=(const ScaledRequestLimits&) = delete;
};

// A gateway's "message accepted", one byte every 2.5 s: each byte is progress,
// so only the call's bound in all ends it.
inline PeerResponse TrickledAcceptance() {
    PeerResponse res{200, {}, "message accepted"};
    res.pieceSize = 1;
    res.pieceDelayMs = 2500;
    return res;
}

// Runs an action once a time has passed, unless it is disarmed first. Tests
// stop a peer that holds a request this way, so that a request without its
// bound fails the test instead of holding the suite.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds after, std::function<void()> action)
        : m_Thread([this, after, action = std::move(action)] {
              std::unique_lock<std::mutex> g(m_Lock);
              if (m_Wake.wait_for(g, after, [this] { return m_Disarmed; })) return;
              g.unlock();
              action();
          }) {}
    ~Watchdog() { Disarm(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Also waits for an action already running.
    void Disarm() {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Disarmed = true;
        }
        m_Wake.notify_all();
        if (m_Thread.joinable()) m_Thread.join();
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    bool m_Disarmed = false;
    std::thread m_Thread;  // last: starts once the members above exist
};
