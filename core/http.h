#pragma once
// The one HTTP client: device web interfaces and the SMS gateway.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/resolve.h"

class CHttpClient {
public:
    explicit CHttpClient(const char* agent);
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // address: a caller's 256-byte buffer; rewritten to "host:port" on success.
    bool SetServer(char* address);
    bool Request(const char* path, const char* verb, const std::string& body, std::string& reply);
    bool Get(const char* path, const std::string& body, std::string& reply);
    bool Post(const char* path, const std::string& body, std::string& reply);
    // Any thread: ends a transfer in progress at once and refuses later requests.
    // A reply whose status 200 had arrived keeps the part of the body read so far.
    void Cancel();
    // Each request ends within this in all (connections, redirects, headers and
    // body), whatever the server does. What a request ended there returns is
    // what a cancel gives: with status 200 arrived, the part of the body read.
    void SetRequestLimit(uint32_t milliseconds) { m_RequestLimitMs = milliseconds; }
    void UpdateCookies(const char* value);
    // Why the last request failed, for a log line ("no connection", "status 500").
    const std::string& Failure() const { return m_Failure; }

    const std::string& Server() const { return m_Server; }
    uint16_t Port() const { return m_Port; }
    const std::string& Cookies() const { return m_Cookies; }

    // A body larger than this fails the request rather than exhausting memory.
    static constexpr size_t MaxBody = 64u << 20;
    // What the process keeps between requests for all clients together: the
    // wake-up descriptors of the multi handles it keeps for the next ones.
    static constexpr int KeptDescriptors = 16;
    // The bound in all of a request unless SetRequestLimit says otherwise.
    static constexpr uint32_t DefaultRequestLimitMs = 30000;

    // Tests: every bound in all, of every client, counts percent/100 of its value
    // (100 restores it), so the real figures are tested in less time.
    static void ScaleRequestLimitsForTesting(uint32_t percent);
    // A bound in all as it applies now (scaled in tests).
    static uint32_t ScaledRequestLimit(uint32_t milliseconds);

private:
    struct Transfer;
    static size_t OnBody(char* data, size_t size, size_t count, void* transfer);
    static int OnConnected(void* transfer, char*, char*, int, int);
    static int OnLookup(void*, void*, void* transfer);
    bool Perform(void* easy, Transfer& t, uint32_t limitMs);
    bool Fail(const std::string& why);

    std::atomic<bool> m_Cancel{false};
    uint32_t m_RequestLimitMs = DefaultRequestLimitMs;
    std::string m_Failure;
    void* m_Handle = nullptr;  // the easy handle; holds the cookie engine for all requests
    // The multi handle of the transfer under way, so Cancel can wake it. Each
    // transfer takes one of the few the process keeps, or makes one (two
    // descriptors, through the gate of core/socket.h), and gives it back, so
    // a client holds none between requests, nor while it looks a name up.
    std::mutex m_MultiLock;
    void* m_Multi = nullptr;
    std::string m_Server;
    uint16_t m_Port = 0;
    std::string m_Cookies;
    std::vector<std::string> m_Pinned;  // "host:port" handed to libcurl by the last request
};

// A proxy variable's host and the ports libcurl may reach it on, so that its
// address can be handed over when libcurl asks for it. False: no host in text.
struct ProxyName {
    std::string host;
    std::vector<uint16_t> ports;
};
bool ProxyNameOf(const char* text, ProxyName& name);
