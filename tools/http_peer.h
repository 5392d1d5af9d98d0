#pragma once
// A small HTTP/1.0 server on loopback: one thread per connection, one request each.
// The device simulator and the tests' gateway peers are built on it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct PeerRequest {
    std::string method;
    std::string target;                         // path with query
    std::string version;                        // "HTTP/1.0"
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string Path() const { return target.substr(0, target.find('?')); }
    std::string Header(const char* lowerName) const;
};

struct PeerResponse {
    int status = 200;
    std::vector<std::string> headers;  // whole header lines, without CRLF
    std::string body;
    int delayMs = 0;        // before the reply is sent
    long cutAt = -1;        // close the connection after this many body bytes
    int pieceDelayMs = 0;   // pause between pieces of the body
    size_t pieceSize = 4096;
    bool headInPieces = false;  // the status line and headers trickle in pieces too
};

// Requests a peer received, in order (handlers record into one).
class PeerLog {
public:
    void Add(const PeerRequest& r) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Requests.push_back(r);
    }
    std::vector<PeerRequest> All() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Requests;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Requests.size();
    }

private:
    std::mutex m_Lock;
    std::vector<PeerRequest> m_Requests;
};

class HttpPeer {
public:
    using Handler = std::function<PeerResponse(const PeerRequest&)>;

    explicit HttpPeer(Handler handler);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    // port 0 picks a free one. False when the port cannot be bound.
    bool Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return m_Port; }

private:
    void AcceptLoop();
    void Serve(int fd);
    void ReapFinished();

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    Handler m_Handler;
    int m_Listen = -1;
    uint16_t m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::thread m_Acceptor;
    std::mutex m_WorkersLock;
    std::vector<Worker> m_Workers;
};
