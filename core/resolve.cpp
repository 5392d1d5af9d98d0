#include "core/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// How often a lookup looks at its cancel flag while the name server is silent.
constexpr int kCancelCheckMs = 50;

bool LibraryReady() {
    static std::once_flag once;
    static int status = ARES_ENOTINITIALIZED;
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    return status == ARES_SUCCESS;
}

// The program forks children (tests, peers); a lookup's sockets stay its own.
int CloseOnExec(ares_socket_t socket, int, void*) {
    const int flags = fcntl(socket, F_GETFD);
    return flags < 0 || fcntl(socket, F_SETFD, flags | FD_CLOEXEC) < 0 ? -1 : 0;
}

struct Outcome {
    bool done = false;
    int status = ARES_SUCCESS;
    std::uint32_t address = 0;
    bool found = false;
};

void OnAnswer(void* arg, int status, int, ares_addrinfo* result) {
    auto* outcome = static_cast<Outcome*>(arg);
    outcome->done = true;
    outcome->status = status;
    if (status == ARES_SUCCESS && result != nullptr) {
        for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
            if (node->ai_family != AF_INET || node->ai_addr == nullptr) continue;
            outcome->address = reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr.s_addr;
            outcome->found = true;
            break;
        }
    }
    if (result != nullptr) ares_freeaddrinfo(result);
}

LookupResult FromStatus(int status) {
    switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
    case ARES_SUCCESS:  // answered, but without an IPv4 address
        return LookupResult::NotFound;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EBADRESP:
        return LookupResult::TimedOut;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
        return LookupResult::Cancelled;
    default:
        return LookupResult::Failed;
    }
}

// Owns one resolver channel: its settings read afresh for each lookup, so a
// changed resolv.conf or hosts file counts at the next one.
class Channel {
public:
    Channel() {
        if (ares_init(&channel_) != ARES_SUCCESS) channel_ = nullptr;
        if (channel_ != nullptr) ares_set_socket_configure_callback(channel_, &CloseOnExec, nullptr);
    }
    ~Channel() {
        // Calls the pending answer with ARES_EDESTRUCTION and closes every socket.
        if (channel_ != nullptr) ares_destroy(channel_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ares_channel get() const { return channel_; }

private:
    ares_channel channel_ = nullptr;
};

}  // namespace

LookupResult LookupIPv4(const char* name, int timeoutMs, std::uint32_t* address, const std::atomic<bool>* cancel) {
    if (name == nullptr || *name == '\0') return LookupResult::NotFound;
    in_addr numeric{};
    if (inet_pton(AF_INET, name, &numeric) == 1) {
        if (address != nullptr) *address = numeric.s_addr;
        return LookupResult::Found;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    auto cancelled = [&] { return cancel != nullptr && cancel->load(); };
    if (cancelled()) return LookupResult::Cancelled;
    if (!LibraryReady()) return LookupResult::Failed;

    Outcome outcome;
    {
        Channel channel;
        if (channel.get() == nullptr) return LookupResult::Failed;
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        ares_getaddrinfo(channel.get(), name, nullptr, &hints, &OnAnswer, &outcome);

        while (!outcome.done) {
            if (cancelled()) return LookupResult::Cancelled;
            const auto now = Clock::now();
            if (now >= deadline) return LookupResult::TimedOut;
            ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
            const int bits = ares_getsock(channel.get(), sockets, ARES_GETSOCK_MAXNUM);
            pollfd fds[ARES_GETSOCK_MAXNUM];
            nfds_t count = 0;
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                short events = 0;
                if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
                if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
                if (events == 0) continue;
                fds[count++] = pollfd{sockets[i], events, 0};
            }
            // The resolver's own next retry, the bound or the next look at the cancel.
            long long waitMs =
                std::min<long long>(kCancelCheckMs,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
            timeval most{static_cast<time_t>(waitMs / 1000), static_cast<suseconds_t>(waitMs % 1000 * 1000)};
            timeval next{};
            if (const timeval* own = ares_timeout(channel.get(), &most, &next))
                waitMs = static_cast<long long>(own->tv_sec) * 1000 + (own->tv_usec + 999) / 1000;
            const int ready = poll(fds, count, static_cast<int>(waitMs));
            if (ready < 0 && errno != EINTR) return LookupResult::Failed;
            if (ready <= 0) {
                // Only the resolver's timers: resend, move to the next server, give up.
                ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
                continue;
            }
            for (nfds_t i = 0; i < count && !outcome.done; ++i) {
                const ares_socket_t r = fds[i].revents & (POLLIN | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD;
                const ares_socket_t w = fds[i].revents & (POLLOUT | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD;
                if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel.get(), r, w);
            }
        }
    }
    if (!outcome.found) return FromStatus(outcome.status);
    if (address != nullptr) *address = outcome.address;
    return LookupResult::Found;
}

bool ResolveIPv4(const char* name, int timeoutMs, std::uint32_t* address, const std::atomic<bool>* cancel) {
    return LookupIPv4(name, timeoutMs, address, cancel) == LookupResult::Found;
}

const char* LookupFailureText(LookupResult result) {
    switch (result) {
    case LookupResult::Found:
        return "found";
    case LookupResult::NotFound:
        return "the name was not found";
    case LookupResult::TimedOut:
        return "the name server did not answer";
    case LookupResult::Failed:
        return "no lookup could be made";
    case LookupResult::Cancelled:
        return "cancelled";
    }
    return "the name lookup failed";
}
