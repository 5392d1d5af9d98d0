#include "core/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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

struct LinkLocal {
    in6_addr address;
    std::uint32_t scope;
};

// What a channel is made from: glibc's reading of resolv.conf (RES_OPTIONS
// and LOCALDOMAIN included): its timeout, attempts and ndots, its search list
// (where "." stands for the name as it is), use-vc, rotate and its first
// three name servers; and c-ares's reading of the order of the sources. Read
// once for each change of the settings and shared by every channel made
// from them, so a channel is made without reading a file.
struct Recipe {
    std::string settings;  // SettingsNow() when it was read
    std::string order;
    int flags = 0;
    int timeoutMs = 5000;
    int tries = 2;
    int ndots = 1;
    bool rotate = false;
    std::vector<std::string> domains;
    std::vector<ares_addr_port_node> servers;
    std::vector<LinkLocal> scopes;

    ares_options Options(std::vector<char*>& domainList, int& mask) const {
        ares_options options{};
        mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_DOMAINS |
               ARES_OPT_SORTLIST | ARES_OPT_SERVERS | (rotate ? ARES_OPT_ROTATE : ARES_OPT_NOROTATE);
        options.flags = flags;
        options.timeout = timeoutMs;
        options.tries = tries;
        options.ndots = ndots;
        domainList.clear();
        for (const std::string& domain : domains) domainList.push_back(const_cast<char*>(domain.c_str()));
        options.domains = domainList.data();
        options.ndomains = static_cast<int>(domainList.size());
        // The servers are set once the channel is made; no sort list, as glibc
        // sorts nothing for getaddrinfo by it either.
        return options;
    }
};

// A kept channel and what it was made from. The caller that leases it is
// its only user until it gives it back.
struct Kept {
    ares_channel channel = nullptr;
    std::shared_ptr<const Recipe> recipe;
    SocketWatch* watch = nullptr;  // of the lookup that holds it
};

ares_socket_t OpenSocket(int family, int type, int protocol, void* kept) {
    // With socket functions of our own c-ares leaves the socket's modes to us.
    const int s = OpenSpareSocket(family, type | SOCK_NONBLOCK, protocol, Opening::Lookup);
    if (s < 0) {
        if (SocketWatch* watch = static_cast<Kept*>(kept)->watch) watch->failed = true;
        return ARES_SOCKET_BAD;
    }
    if (type == SOCK_STREAM) {
        int on = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return s;
}

int CloseSocket(ares_socket_t s, void*) { return ::close(s); }

// c-ares 1.18 keeps no interface for a name server: a link-local one gets the
// interface glibc read with it.
int ConnectSocket(ares_socket_t s, const sockaddr* to, ares_socklen_t length, void* kept) {
    if (to->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 with = *reinterpret_cast<const sockaddr_in6*>(to);
        if (IN6_IS_ADDR_LINKLOCAL(&with.sin6_addr) && with.sin6_scope_id == 0)
            for (const LinkLocal& server : static_cast<Kept*>(kept)->recipe->scopes)
                if (std::memcmp(&server.address, &with.sin6_addr, sizeof with.sin6_addr) == 0)
                    with.sin6_scope_id = server.scope;
        return ::connect(s, reinterpret_cast<const sockaddr*>(&with), sizeof with);
    }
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

// What a kept channel depends on, as glibc tells a changed resolv.conf: each
// file's identity, size and times, and the variables that override it. The
// hosts file is not among them: it is read at each lookup.
void Mark(std::string& out, const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        out += "-;";
        return;
    }
    char text[160];
    std::snprintf(text, sizeof text, "%lu:%lu:%lld:%lld.%ld:%lld.%ld;", static_cast<unsigned long>(st.st_dev),
                  static_cast<unsigned long>(st.st_ino), static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                  static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    out += text;
}

std::string SettingsNow() {
    std::string now;
    Mark(now, "/etc/resolv.conf");
    // Where c-ares reads the order of the sources.
    Mark(now, "/etc/nsswitch.conf");
    Mark(now, "/etc/host.conf");
    Mark(now, "/etc/svc.conf");
    for (const char* variable : {"LOCALDOMAIN", "RES_OPTIONS"}) {
        const char* value = std::getenv(variable);
        now += value != nullptr ? value : "\x01";
        now += '\n';
    }
    return now;
}

std::shared_ptr<const Recipe> ReadRecipe(const std::string& settings) {
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    // Fails only where the settings could not be read (no descriptor, no memory).
    if (res_ninit(&state) != 0) return nullptr;
    auto recipe = std::make_shared<Recipe>();
    recipe->settings = settings;
    recipe->flags = (state.options & RES_USEVC) != 0 ? ARES_FLAG_USEVC : 0;
    recipe->timeoutMs = std::max(state.retrans, 1) * 1000;
    recipe->tries = std::max(state.retry, 1);
    recipe->ndots = static_cast<int>(state.ndots);
    recipe->rotate = (state.options & RES_ROTATE) != 0;
    for (int i = 0; i < MAXDNSRCH && state.dnsrch[i] != nullptr; ++i)
        recipe->domains.emplace_back(state.dnsrch[i][0] == '.' ? state.dnsrch[i] + 1 : state.dnsrch[i]);
    for (int i = 0; i < state.nscount && i < MAXNS; ++i) {
        ares_addr_port_node node{};
        if (state.nsaddr_list[i].sin_family == AF_INET) {
            node.family = AF_INET;
            node.addr.addr4 = state.nsaddr_list[i].sin_addr;
            node.udp_port = node.tcp_port = ntohs(state.nsaddr_list[i].sin_port);
        } else if (const sockaddr_in6* six = state._u._ext.nsaddrs[i]; six != nullptr && six->sin6_family == AF_INET6) {
            node.family = AF_INET6;
            std::memcpy(&node.addr.addr6, &six->sin6_addr, sizeof six->sin6_addr);
            node.udp_port = node.tcp_port = ntohs(six->sin6_port);
            if (IN6_IS_ADDR_LINKLOCAL(&six->sin6_addr) && six->sin6_scope_id != 0)
                recipe->scopes.push_back(LinkLocal{six->sin6_addr, six->sin6_scope_id});
        } else {
            continue;
        }
        recipe->servers.push_back(node);
    }
    res_nclose(&state);

    // c-ares's own reading of nsswitch.conf (or host.conf) gives the order.
    std::vector<char*> domainList;
    int mask = 0;
    ares_options options = recipe->Options(domainList, mask);
    ares_channel reader = nullptr;
    if (ares_init_options(&reader, &options, mask) != ARES_SUCCESS) return nullptr;
    ares_options saved{};
    int savedMask = 0;
    if (ares_save_options(reader, &saved, &savedMask) == ARES_SUCCESS) {
        if (saved.lookups != nullptr) recipe->order = saved.lookups;
        ares_destroy_options(&saved);
    }
    ares_destroy(reader);
    if (recipe->order.empty()) recipe->order = "fb";  // c-ares's own default
    return recipe;
}

// Lookups through a channel read only the hosts file ("f"); DNS is asked with
// ares_search, which does not look at that order.
Kept* MakeChannel(const std::shared_ptr<const Recipe>& recipe) {
    auto kept = std::make_unique<Kept>();
    kept->recipe = recipe;
    std::vector<char*> domainList;
    int mask = 0;
    ares_options options = recipe->Options(domainList, mask);
    options.lookups = const_cast<char*>("f");
    mask |= ARES_OPT_LOOKUPS;
    if (ares_init_options(&kept->channel, &options, mask) != ARES_SUCCESS) return nullptr;
    ares_set_socket_functions(kept->channel, &kSocketFunctions, kept.get());
    std::vector<ares_addr_port_node> servers = recipe->servers;
    for (std::size_t i = 0; i + 1 < servers.size(); ++i) servers[i].next = &servers[i + 1];
    if (!servers.empty() && ares_set_servers_ports(kept->channel, servers.data()) != ARES_SUCCESS) {
        ares_destroy(kept->channel);
        return nullptr;
    }
    return kept.release();
}

void EndChannel(Kept* kept) {
    // Calls a pending answer with ARES_EDESTRUCTION and closes every socket.
    if (kept->channel != nullptr) ares_destroy(kept->channel);
    delete kept;
}

// Channels kept between lookups, each leased to one lookup at a time. The
// lock covers only the swap: channels are made and ended outside it.
constexpr std::size_t kKeptChannels = 64;
std::mutex g_KeptLock;

// Never destroyed: a lookup the exit left behind may still give one back.
std::vector<Kept*>& KeptChannels() {
    static auto* kept = new std::vector<Kept*>();
    return *kept;
}

// The recipe of the settings last read.
std::shared_ptr<const Recipe>& LastRecipe() {
    static auto* recipe = new std::shared_ptr<const Recipe>();
    return *recipe;
}

Kept* LeaseChannel() {
    const std::string settings = SettingsNow();
    for (;;) {
        Kept* kept = nullptr;
        {
            std::lock_guard<std::mutex> g(g_KeptLock);
            if (KeptChannels().empty()) break;
            kept = KeptChannels().back();
            KeptChannels().pop_back();
        }
        if (kept->recipe->settings == settings) return kept;
        EndChannel(kept);  // made from settings that have changed since
    }
    std::shared_ptr<const Recipe> recipe;
    {
        std::lock_guard<std::mutex> g(g_KeptLock);
        recipe = LastRecipe();
    }
    if (!recipe || recipe->settings != settings) {
        recipe = ReadRecipe(settings);
        if (!recipe) return nullptr;
        std::lock_guard<std::mutex> g(g_KeptLock);
        LastRecipe() = recipe;
    }
    return MakeChannel(recipe);
}

// A channel whose query is still pending is ended, never kept.
void GiveBack(Kept* kept, bool pending) {
    kept->watch = nullptr;
    if (!pending) {
        std::lock_guard<std::mutex> g(g_KeptLock);
        if (KeptChannels().size() < kKeptChannels) {
            KeptChannels().push_back(kept);
            return;
        }
    }
    EndChannel(kept);
}

struct Outcome {
    bool done = false;
    int status = ARES_SUCCESS;
    int fileError = 0;  // errno as the hosts file's reading left it
    std::vector<std::uint32_t> addresses;
};

void Keep(Outcome& outcome, std::uint32_t address) {
    if (std::find(outcome.addresses.begin(), outcome.addresses.end(), address) == outcome.addresses.end())
        outcome.addresses.push_back(address);
}

void OnHostsFile(void* arg, int status, int, ares_addrinfo* result) {
    auto* outcome = static_cast<Outcome*>(arg);
    outcome->fileError = errno;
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
Wait Drive(ares_channel channel, const Outcome& outcome, Clock::time_point deadline,
           const std::atomic<bool>* cancel) {
    while (!outcome.done) {
        if (cancel != nullptr && cancel->load()) return Wait::Cancelled;
        const auto now = Clock::now();
        if (now >= deadline) return Wait::OutOfTime;
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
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
        if (const timeval* own = ares_timeout(channel, &most, &next))
            waitMs = static_cast<long long>(own->tv_sec) * 1000 + (own->tv_usec + 999) / 1000;
        const int ready = poll(fds, count, static_cast<int>(waitMs));
        if (ready < 0 && errno != EINTR) return Wait::Broken;
        if (ready <= 0) {
            // Only the resolver's timers: resend, move to the next server, give up.
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (nfds_t i = 0; i < count && !outcome.done; ++i) {
            const ares_socket_t r = fds[i].revents & (POLLIN | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD;
            const ares_socket_t w = fds[i].revents & (POLLOUT | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD;
            if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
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

    // The hosts file and the settings files are opened outside the gate, each
    // for a moment: only while descriptors are to spare.
    if (!DescriptorsToSpare(Opening::Lookup)) return LookupResult::Failed;
    // Both outlive the channel, whose end answers a query still pending.
    SocketWatch watch;
    Outcome outcome;
    Kept* kept = LeaseChannel();
    if (kept == nullptr) return LookupResult::Failed;
    kept->watch = &watch;
    struct Lease {
        Kept* kept;
        bool pending = false;
        ~Lease() { GiveBack(kept, pending); }
    } lease{kept};
    // Each source in turn until one knows the name, as glibc's default actions
    // do: the hosts file after DNS is asked whatever DNS did.
    LookupResult result = LookupResult::NotFound;
    for (const char source : kept->recipe->order) {
        outcome = Outcome();
        Wait wait = Wait::Answered;
        if (source == 'f') {
            // c-ares's own reading of the hosts file, every line of the name;
            // it answers before it returns. It tells a file it could not read
            // only by errno.
            ares_addrinfo_hints hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            errno = 0;
            ares_getaddrinfo(kept->channel, name, nullptr, &hints, &OnHostsFile, &outcome);
            if (!outcome.done) {
                lease.pending = true;
                result = LookupResult::Failed;
                break;
            }
            if (outcome.addresses.empty()) {
                switch (outcome.fileError) {
                case EMFILE:
                case ENFILE:
                case ENOMEM:
                case EACCES:
                case EPERM:
                case EIO:
                    outcome.status = ARES_EFILE;
                    break;
                default:
                    outcome.status = ARES_ENOTFOUND;
                }
            }
        } else if (source == 'b') {
            ares_search(kept->channel, name, ns_c_in, ns_t_a, &OnNameServer, &outcome);
            wait = Drive(kept->channel, outcome, deadline, cancel);
            lease.pending = !outcome.done;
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
