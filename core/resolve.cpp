#include "core/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "core/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a lookup looks at its cancel flag while the name server is silent.
constexpr int kCancelCheckMs = 50;
// More addresses than a name server puts in one UDP answer.
constexpr int kMostAddresses = 64;

bool LibraryReady() {
    static std::once_flag once;
    static int status = ARES_ENOTINITIALIZED;
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    return status == ARES_SUCCESS;
}

// The resolver's sockets are opened here, so that a socket that could not be
// had is known: c-ares reports it as a refusal by the name server.
struct SocketWatch {
    bool failed = false;
};

ares_socket_t OpenSocket(int family, int type, int protocol, void* watch) {
    // With socket functions of our own c-ares leaves the socket's modes to us.
    const int s = OpenSpareSocket(family, type | SOCK_NONBLOCK, protocol);
    if (s < 0) {
        static_cast<SocketWatch*>(watch)->failed = true;
        return ARES_SOCKET_BAD;
    }
    if (type == SOCK_STREAM) {
        int on = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return s;
}

int CloseSocket(ares_socket_t s, void*) { return ::close(s); }

int ConnectSocket(ares_socket_t s, const sockaddr* to, ares_socklen_t length, void*) {
    return ::connect(s, to, length);
}

ares_ssize_t ReceiveFrom(ares_socket_t s, void* buffer, size_t size, int flags, sockaddr* from,
                         ares_socklen_t* fromLength, void*) {
    return ::recvfrom(s, buffer, size, flags, from, fromLength);
}

// A name server that drops its TCP connection must not raise SIGPIPE.
ares_ssize_t SendVector(ares_socket_t s, const iovec* pieces, int count, void*) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<size_t>(count);
    return ::sendmsg(s, &message, MSG_NOSIGNAL);
}

constexpr ares_socket_functions kSocketFunctions = {&OpenSocket, &CloseSocket, &ConnectSocket, &ReceiveFrom,
                                                    &SendVector};

// What glibc reads of resolv.conf (RES_OPTIONS and LOCALDOMAIN included) and
// c-ares 1.18 does not: the timeout and attempts of `options`.
struct ResolverOptions {
    int timeoutMs = 5000;
    int tries = 2;
    int ndots = 1;
};

bool ReadResolverOptions(ResolverOptions& options) {
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    // Fails only where the settings could not be read (no descriptor, no memory).
    if (res_ninit(&state) != 0) return false;
    options.timeoutMs = std::max(state.retrans, 1) * 1000;
    options.tries = std::max(state.retry, 1);
    options.ndots = static_cast<int>(state.ndots);
    res_nclose(&state);
    return true;
}

// Owns one resolver channel, its settings read afresh for each lookup, so a
// changed resolv.conf, nsswitch.conf or hosts file counts at the next one.
// lookups: the sources to ask ("f" the hosts file, "b" DNS), or null for the
// system's order.
class Channel {
public:
    Channel(const ResolverOptions& resolver, const char* lookups, SocketWatch* watch) {
        ares_options options{};
        int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS;
        options.timeout = resolver.timeoutMs;
        options.tries = resolver.tries;
        options.ndots = resolver.ndots;
        if (lookups != nullptr) {
            options.lookups = const_cast<char*>(lookups);
            mask |= ARES_OPT_LOOKUPS;
        }
        if (ares_init_options(&channel_, &options, mask) != ARES_SUCCESS) {
            channel_ = nullptr;
            return;
        }
        ares_set_socket_functions(channel_, &kSocketFunctions, watch);
    }
    ~Channel() {
        // Calls a pending answer with ARES_EDESTRUCTION and closes every socket.
        if (channel_ != nullptr) ares_destroy(channel_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ares_channel get() const { return channel_; }

    // The sources in the order c-ares read from the system's settings.
    std::string Lookups() const {
        ares_options options{};
        int mask = 0;
        if (ares_save_options(channel_, &options, &mask) != ARES_SUCCESS) return std::string();
        std::string order = options.lookups != nullptr ? options.lookups : "";
        ares_destroy_options(&options);
        return order;
    }

private:
    ares_channel channel_ = nullptr;
};

struct Outcome {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::uint32_t> addresses;
};

void Keep(Outcome& outcome, std::uint32_t address) {
    if (std::find(outcome.addresses.begin(), outcome.addresses.end(), address) == outcome.addresses.end())
        outcome.addresses.push_back(address);
}

void OnHostsFile(void* arg, int status, int, ares_addrinfo* result) {
    auto* outcome = static_cast<Outcome*>(arg);
    outcome->done = true;
    outcome->status = status;
    if (result == nullptr) return;
    if (status == ARES_SUCCESS)
        for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next)
            if (node->ai_family == AF_INET && node->ai_addr != nullptr)
                Keep(*outcome, reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr.s_addr);
    ares_freeaddrinfo(result);
}

void OnNameServer(void* arg, int status, int, unsigned char* answer, int length) {
    auto* outcome = static_cast<Outcome*>(arg);
    outcome->done = true;
    outcome->status = status;
    if (status != ARES_SUCCESS || answer == nullptr) return;
    ares_addrttl found[kMostAddresses];
    int count = kMostAddresses;
    outcome->status = ares_parse_a_reply(answer, length, nullptr, found, &count);
    if (outcome->status != ARES_SUCCESS) return;
    for (int i = 0; i < count; ++i) Keep(*outcome, found[i].ipaddr.s_addr);
}

LookupResult FromStatus(int status, bool noSocket) {
    switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
    case ARES_SUCCESS:  // answered, but without an IPv4 address
        return LookupResult::NotFound;
    case ARES_ETIMEOUT:
        return LookupResult::TimedOut;
    case ARES_ECONNREFUSED:
        // Also what c-ares says when it could not open a socket.
        return noSocket ? LookupResult::Failed : LookupResult::Refused;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EBADRESP:
    case ARES_EFORMERR:
        return LookupResult::Refused;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
        return LookupResult::Cancelled;
    default:
        return LookupResult::Failed;
    }
}

// Of two sources that both failed, the one that says most about the trouble.
int Weight(LookupResult result) {
    switch (result) {
    case LookupResult::NotFound:
        return 0;
    case LookupResult::Refused:
        return 1;
    case LookupResult::TimedOut:
        return 2;
    default:
        return 3;
    }
}

enum class Wait { Answered, OutOfTime, Cancelled, Broken };

// Drives the channel until the pending query answers, the bound passes or the
// cancel flag turns true.
Wait Drive(const Channel& channel, const Outcome& outcome, Clock::time_point deadline,
           const std::atomic<bool>* cancel) {
    while (!outcome.done) {
        if (cancel != nullptr && cancel->load()) return Wait::Cancelled;
        const auto now = Clock::now();
        if (now >= deadline) return Wait::OutOfTime;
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
        long long waitMs = std::min<long long>(
            kCancelCheckMs, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
        timeval most{static_cast<time_t>(waitMs / 1000), static_cast<suseconds_t>(waitMs % 1000 * 1000)};
        timeval next{};
        if (const timeval* own = ares_timeout(channel.get(), &most, &next))
            waitMs = static_cast<long long>(own->tv_sec) * 1000 + (own->tv_usec + 999) / 1000;
        const int ready = poll(fds, count, static_cast<int>(waitMs));
        if (ready < 0 && errno != EINTR) return Wait::Broken;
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
    return Wait::Answered;
}

}  // namespace

bool ReadIPv4Address(const char* text, std::uint32_t* address) {
    if (text == nullptr) return false;
    // inet_aton stops at the first blank and takes what came before it.
    for (const char* c = text; *c != '\0'; ++c)
        if (std::isspace(static_cast<unsigned char>(*c))) return false;
    in_addr numeric{};
    if (inet_aton(text, &numeric) == 0) return false;
    if (address != nullptr) *address = numeric.s_addr;
    return true;
}

LookupResult LookupIPv4(const char* name, int timeoutMs, std::vector<std::uint32_t>* addresses,
                        const std::atomic<bool>* cancel) {
    if (addresses != nullptr) addresses->clear();
    if (name == nullptr || *name == '\0') return LookupResult::NotFound;
    std::uint32_t numeric = 0;
    if (ReadIPv4Address(name, &numeric)) {
        if (addresses != nullptr) addresses->push_back(numeric);
        return LookupResult::Found;
    }
    // An IPv6 address has no IPv4 address, and is no name to ask for.
    in6_addr numeric6{};
    if (inet_pton(AF_INET6, name, &numeric6) == 1) return LookupResult::NotFound;

    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    if (cancel != nullptr && cancel->load()) return LookupResult::Cancelled;
    if (!LibraryReady()) return LookupResult::Failed;

    // Both outlive the channels, whose end answers a query still pending.
    SocketWatch watch;
    Outcome outcome;
    // The settings files are read one at a time, through the descriptor gate.
    ResolverOptions resolver;
    std::optional<Channel> names;
    std::string order;
    const bool read = WithSpareDescriptors(2, [&] {
        if (!ReadResolverOptions(resolver)) return;
        names.emplace(resolver, nullptr, &watch);
        if (names->get() != nullptr) order = names->Lookups();
    });
    if (!read || !names || names->get() == nullptr) return LookupResult::Failed;
    // Each source in turn until one knows the name, as glibc's default actions
    // do: the hosts file after DNS is asked whatever DNS did.
    LookupResult result = LookupResult::NotFound;
    if (order.empty()) order = "fb";  // c-ares's own default
    for (const char source : order) {
        outcome = Outcome();
        Wait wait = Wait::Broken;
        if (source == 'f') {
            // c-ares's own reading of the hosts file, every line of the name;
            // it answers before it returns.
            const bool made = WithSpareDescriptors(2, [&] {
                Channel file(resolver, "f", &watch);
                if (file.get() == nullptr) return;
                ares_addrinfo_hints hints{};
                hints.ai_family = AF_INET;
                hints.ai_socktype = SOCK_STREAM;
                ares_getaddrinfo(file.get(), name, nullptr, &hints, &OnHostsFile, &outcome);
                wait = Drive(file, outcome, deadline, cancel);
                if (wait == Wait::Answered && outcome.addresses.empty()) {
                    // That reading says only that it did not find the name; whether
                    // the file could be read at all is told by the one-line reader.
                    hostent* entry = nullptr;
                    outcome.status = ares_gethostbyname_file(file.get(), name, AF_INET, &entry);
                    if (entry != nullptr) ares_free_hostent(entry);
                    if (outcome.status == ARES_SUCCESS) outcome.status = ARES_ENODATA;
                }
            });
            if (!made || wait == Wait::Broken) {
                result = LookupResult::Failed;
                continue;
            }
        } else if (source == 'b') {
            ares_search(names->get(), name, ns_c_in, ns_t_a, &OnNameServer, &outcome);
            wait = Drive(*names, outcome, deadline, cancel);
        } else {
            continue;
        }
        if (wait == Wait::Cancelled) return LookupResult::Cancelled;
        if (wait == Wait::OutOfTime) return LookupResult::TimedOut;
        if (wait == Wait::Broken) return LookupResult::Failed;
        if (!outcome.addresses.empty()) {
            if (addresses != nullptr) *addresses = std::move(outcome.addresses);
            return LookupResult::Found;
        }
        const LookupResult failed = FromStatus(outcome.status, watch.failed);
        if (failed == LookupResult::Cancelled) return failed;
        if (Weight(failed) > Weight(result)) result = failed;
    }
    return result;
}

bool ResolveIPv4(const char* name, int timeoutMs, std::uint32_t* address, const std::atomic<bool>* cancel) {
    std::vector<std::uint32_t> addresses;
    if (LookupIPv4(name, timeoutMs, &addresses, cancel) != LookupResult::Found) return false;
    if (address != nullptr) *address = addresses.front();
    return true;
}

const char* LookupFailureText(LookupResult result) {
    switch (result) {
    case LookupResult::Found:
        return "found";
    case LookupResult::NotFound:
        return "the name was not found";
    case LookupResult::TimedOut:
        return "the name server did not answer";
    case LookupResult::Refused:
        return "the name server refused the query or failed";
    case LookupResult::Failed:
        return "no lookup could be made";
    case LookupResult::Cancelled:
        return "cancelled";
    }
    return "the name lookup failed";
}
