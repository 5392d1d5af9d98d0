/*
 * Listens on loopback and hands each connection to a thread of its own, which reads one request,
 * calls the handler and sends the reply whole, delayed, in pieces or cut short. AcceptLoop starts
 * these workers and joins the finished ones; Stop ends the acceptor first and then joins the rest.
 * The stop flag is shared by all threads, and m_WorkersLock guards the worker list. Handlers run
 * concurrently, so they must lock whatever they share.
 */
#include "tools/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

// The lookup is exact and names are stored in lower case, so "Cookie" would find nothing. A
// missing header gives an empty string.
std::string PeerRequest::Header(const char* lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

HttpPeer::HttpPeer(Handler handler) : m_Handler(std::move(handler)) {}

HttpPeer::~HttpPeer() { Stop(); }

bool HttpPeer::Start(uint16_t port) {
    m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Listen < 0) return false;
    int one = 1;
    setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (bind(m_Listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_Listen, 64) != 0 ||
        getsockname(m_Listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(m_Listen);
        m_Listen = -1;
        return false;
    }
    m_Port = ntohs(addr.sin_port);
    // Cleared before the acceptor starts, or after an earlier Stop its loop would end at once.
    m_Stop = false;
    m_Acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

// The order matters: the acceptor is joined before its socket is closed, and after that no worker
// can be added. Repeating the call is harmless, as the destructor does after an explicit Stop. A
// handler must not call it, since its thread would then join itself.
void HttpPeer::Stop() {
    m_Stop = true;
    if (m_Acceptor.joinable()) m_Acceptor.join();
    if (m_Listen >= 0) {
        close(m_Listen);
        m_Listen = -1;
    }
    // The list is moved out so that the joins happen without the lock. A worker waiting for
    // request data can hold this up until its receive timeout.
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> g(m_WorkersLock);
        workers.swap(m_Workers);
    }
    for (auto& w : workers) w.thread.join();
}

void HttpPeer::ReapFinished() {
    std::lock_guard<std::mutex> g(m_WorkersLock);
    for (auto it = m_Workers.begin(); it != m_Workers.end();) {
        if (it->done->load()) {
            // The join must come before the erase, as destroying or overwriting a joinable thread
            // terminates the program. It is brief, because setting done is the worker's last step.
            it->thread.join();
            it = m_Workers.erase(it);
        } else {
            ++it;
        }
    }
}

void HttpPeer::AcceptLoop() {
    while (!m_Stop) {
        pollfd p{m_Listen, POLLIN, 0};
        // The 50 ms timeout bounds how long Stop waits for this loop to see the flag.
        if (poll(&p, 1, 50) <= 0) {
            ReapFinished();
            continue;
        }
        // Also under a steady stream of connections, when poll never times
        // out: finished workers keep their stacks until joined.
        ReapFinished();
        int fd = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Shared with the worker, so the flag lives as long as either side needs it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> g(m_WorkersLock);
        m_Workers.push_back({std::thread([this, fd, done] {
                                 Serve(fd);
                                 close(fd);
                                 done->store(true);
                             }),
                             done});
    }
}

namespace {

// Sleeps in short steps so that a stopping server is not held up.
void Pause(int ms, const std::atomic<bool>& stop) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has hung up into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// A broken or unfinished request gets no reply: the early returns leave it to the worker to close
// the socket.
void HttpPeer::Serve(int fd) {
    // The five seconds apply to each recv, not to the request as a whole.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || in.size() > (1u << 20)) return;
        in.append(buf, static_cast<size_t>(n));
    }

    PeerRequest req;
    size_t lineEnd = in.find("\r\n");
    std::string line = in.substr(0, lineEnd);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    // Two separate spaces are required. "GET /a?b HTTP/1.0" has them at 3 and 8, which gives the
    // target "/a?b".
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    for (size_t pos = lineEnd + 2; pos < headEnd;) {
        size_t end = in.find("\r\n", pos);
        std::string h = in.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string name = h.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(tolower(c)); });
        size_t v = h.find_first_not_of(' ', colon + 1);
        std::string value = v == std::string::npos ? std::string() : h.substr(v);
        auto& slot = req.headers[name];
        // Repeated headers are joined as cookies are: "a=1" and "b=2" become "a=1; b=2".
        slot = slot.empty() ? value : slot + "; " + value;
    }
    // A missing length gives 0, so the resize below drops anything sent after the head.
    size_t length = strtoul(req.Header("content-length").c_str(), nullptr, 10);
    req.body = in.substr(headEnd + 4);
    while (req.body.size() < length) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.body.append(buf, static_cast<size_t>(n));
    }
    req.body.resize(std::min(req.body.size(), length));

    PeerResponse res = m_Handler(req);
    Pause(res.delayMs, m_Stop);
    std::string head = "HTTP/1.0 " + std::to_string(res.status) +
                       (res.status == 200 ? " OK" : " Status") + "\r\n";
    // Announces the full size even when cutAt shortens the body: with 100 bytes and cutAt 10 the
    // client is promised 100 and receives 10.
    head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    head += "Connection: close\r\n";
    for (auto& h : res.headers) head += h + "\r\n";
    head += "\r\n";
    size_t limit = res.cutAt >= 0 ? std::min(res.body.size(), static_cast<size_t>(res.cutAt))
                                  : res.body.size();
    std::string out = res.body.substr(0, limit);
    // The cut has already been applied, so it counts body bytes only, with or without the head in
    // front.
    if (res.headInPieces) out.insert(0, head);
    else if (!SendAll(fd, head.data(), head.size())) return;

    // A piece size of 0 would never advance the loop. 10000 bytes in pieces of 4096 go out as
    // 4096, 4096 and 1808, with a pause after the first two.
    const size_t piece = std::max<size_t>(res.pieceSize, 1);
    for (size_t pos = 0; pos < out.size() && !m_Stop;) {
        size_t n = std::min(piece, out.size() - pos);
        if (!SendAll(fd, out.data() + pos, n)) return;
        pos += n;
        if (res.pieceDelayMs > 0 && pos < out.size()) Pause(res.pieceDelayMs, m_Stop);
    }
    shutdown(fd, SHUT_RDWR);
}
