#pragma once
// The device simulator: firewall web interfaces on consecutive loopback ports.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/http_peer.h"

struct FwSimOptions {
    uint16_t port = 0;        // first port; 0 picks free ports
    int devices = 1;
    int hosts = 20;
    bool changing = false;    // figures move with time instead of staying fixed
    bool totals = true;       // a totals element without address
    std::string user = "admin";
    std::string password = "admin";
    int loginPaths = 3;       // bit 0: /cgi-bin/fwlogin.cgi, bit 1: /cgi-bin/login.cgi
    int statusPaths = 3;      // bit 0: /cgi-bin/fwstatus.cgi, bit 1: /cgi-bin/status_host.cgi
    int delayMs = 0;          // before every reply
    long cutStatusAt = -1;    // status bodies broken off after this many bytes
    int pieceDelayMs = 0;     // pause between pieces of a status body
    size_t pieceSize = 4096;  // bytes per piece; 1 trickles
    std::string statusBody;   // served as the status page instead of generated hosts
};

struct FwSimCounters {
    std::atomic<int> loginRequests{0};  // on either login path, answered or not
    std::atomic<int> logins{0};         // accepted logins
    std::atomic<int> badLogins{0};      // form posted with wrong credentials
    std::atomic<int> statusServed{0};
    std::atomic<int> statusRefused{0};  // no valid session cookie
    std::atomic<int64_t> lastStatusMs{0};  // steady clock, when a status page was last served
};

class FwSimDevice {
public:
    FwSimDevice(const FwSimOptions& options, int index);
    bool Start(uint16_t port);
    void Stop() { m_Peer.Stop(); }
    uint16_t Port() const { return m_Peer.Port(); }
    FwSimCounters& Counters() { return m_Counters; }
    std::string LastCookieHeader();
    // Replaces the page served as status (empty: generated hosts again).
    void SetStatusBody(const std::string& body);
    // Ends every session, as a device does when they expire.
    void ForgetSessions();

    // The status page of this device's hosts at a given second.
    static std::string BuildStatusPage(int hosts, int deviceIndex, bool totals, long second);

private:
    PeerResponse Handle(const PeerRequest& req);

    FwSimOptions m_Options;
    int m_Index;
    FwSimCounters m_Counters;
    std::mutex m_Lock;
    std::vector<std::string> m_Sessions;
    std::string m_LastCookie;
    std::string m_StatusBody;
    HttpPeer m_Peer;
};

class FwSim {
public:
    explicit FwSim(const FwSimOptions& options);
    bool Start();
    void Stop();
    int Count() const { return static_cast<int>(m_Devices.size()); }
    FwSimDevice& Device(int i) { return *m_Devices[i]; }

private:
    FwSimOptions m_Options;
    std::vector<std::unique_ptr<FwSimDevice>> m_Devices;
};

// Decodes %XX and '+' of a form field.
std::string FormDecode(const std::string& text);
std::string FormField(const std::string& body, const std::string& name);
