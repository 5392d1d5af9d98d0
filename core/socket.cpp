#include "core/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

constexpr int kDefaultTransferTimeoutMs = 600000;

bool WouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}

// poll rather than select: select cannot watch descriptors at or above
// FD_SETSIZE without writing past its set.
int WaitFor(int sock, short events, int timeoutMs) {
    if (sock < 0 || timeoutMs < 0) {
        errno = EINVAL;
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int left = timeoutMs;
    for (;;) {
        pollfd pfd{};
        pfd.fd = sock;
        pfd.events = events;
        const int rc = ::poll(&pfd, 1, left);
        if (rc < 0 && errno == EINTR) {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = remaining > 0 ? static_cast<int>(remaining) : 0;
            continue;
        }
        if (rc <= 0) return rc;
        if (pfd.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return -err;
        return 1;
    }
}

}  // namespace

int SetNonBlocking(int sock) {
    const int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags < 0) return -1;
    if (flags & O_NONBLOCK) return 0;
    return ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int WaitReadable(int sock, int timeoutMs) { return WaitFor(sock, POLLIN, timeoutMs); }

int WaitWritable(int sock, int timeoutMs) { return WaitFor(sock, POLLOUT, timeoutMs); }

int SendAll(int sock, const void* data, int length, int timeoutMs) {
    SetNonBlocking(sock);
    const int wait = timeoutMs < 0 ? kDefaultTransferTimeoutMs : timeoutMs;
    const char* bytes = static_cast<const char*>(data);
    int sent = 0;
    while (sent < length) {
        const ssize_t rc = ::send(sock, bytes + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
        if (rc > 0) {
            sent += static_cast<int>(rc);
        } else if (rc == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (!WouldBlock(errno) || WaitWritable(sock, wait) < 1) {
            break;
        }
    }
    return sent;
}

int RecvRange(int sock, void* buffer, int minBytes, int maxBytes, int timeoutMs) {
    SetNonBlocking(sock);
    const int wait = timeoutMs < 0 ? kDefaultTransferTimeoutMs : timeoutMs;
    char* bytes = static_cast<char*>(buffer);
    int got = 0;
    while (got < maxBytes) {
        const ssize_t rc = ::recv(sock, bytes + got, static_cast<std::size_t>(maxBytes - got), 0);
        if (rc > 0) {
            got += static_cast<int>(rc);
        } else if (rc == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (got >= minBytes || !WouldBlock(errno) || WaitReadable(sock, wait) < 1) {
            break;
        }
    }
    return got;
}

namespace {

// Held around a gated opening and the check of what it handed out, never
// longer, so that two callers never take the same free descriptors.
std::mutex g_GateLock;

// The first descriptor an opening of that kind may not have, or -1 when there
// is no limit: the last few, and for a lookup as many again.
long FirstKept(Opening kind) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    const rlim_t kept = std::min<rlim_t>(64, limit.rlim_cur / 8) * (kind == Opening::Lookup ? 2 : 1);
    return limit.rlim_cur > kept ? static_cast<long>(limit.rlim_cur - kept) : 0;
}

// Descriptors are handed out lowest first. A duplicate of one kept for the
// purpose is the cheapest way to learn the lowest free ones.
int TakeLowest() {
    static std::atomic<int> source{-1};
    int from = source.load();
    if (from < 0) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        int none = -1;
        if (!source.compare_exchange_strong(none, fd)) ::close(fd);
        from = source.load();
    }
    return ::fcntl(from, F_DUPFD_CLOEXEC, 0);
}

// Whether the count lowest free descriptors all lie below the last few.
bool SpareFor(int count, Opening kind) {
    const long first = FirstKept(kind);
    if (first < 0) return true;
    int taken[8];
    const int n = std::clamp(count, 1, 8);
    int got = 0;
    bool spare = true;
    while (spare && got < n) {
        const int fd = TakeLowest();
        if (fd >= 0) taken[got++] = fd;
        spare = fd >= 0 && fd < first;
    }
    for (int i = 0; i < got; ++i) ::close(taken[i]);
    return spare;
}

}  // namespace

bool DescriptorsToSpare(Opening kind) { return SpareFor(1, kind); }

bool WithSpareDescriptors(int count, const std::function<void()>& open) {
    std::lock_guard<std::mutex> g(g_GateLock);
    if (!SpareFor(count, Opening::Connection)) return false;
    open();
    return true;
}

int OpenSpareSocket(int family, int type, int protocol, Opening kind) {
    const long first = FirstKept(kind);
    std::lock_guard<std::mutex> g(g_GateLock);
    const int sock = ::socket(family, type | SOCK_CLOEXEC, protocol);
    // The descriptor itself is checked: one from the last few goes back.
    if (sock >= 0 && first >= 0 && sock >= first) {
        ::close(sock);
        errno = EMFILE;
        return -1;
    }
    return sock;
}

int ConnectTcp(std::uint32_t address, std::uint16_t port, int timeoutMs) {
    const int sock = OpenSpareSocket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return kInvalidSocket;
    SetNonBlocking(sock);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) return sock;
    // An interrupted connect carries on in the background, like one in progress.
    if ((errno == EINPROGRESS || errno == EINTR) && WaitWritable(sock, timeoutMs) >= 1) return sock;
    ::close(sock);
    return kInvalidSocket;
}

int ConnectTcpAny(const std::vector<std::uint32_t>& addresses, std::uint16_t port, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const bool last = i + 1 == addresses.size();
        const int sock = ConnectTcp(addresses[i], port, static_cast<int>(last ? left : left / 2));
        if (sock != kInvalidSocket) return sock;
    }
    return kInvalidSocket;
}
