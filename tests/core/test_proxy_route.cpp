// The way a request goes under the proxy variables. libcurl reads them, so
// the client must take the route a plain libcurl transfer takes for the same
// URL and environment: the expected route of each case is libcurl's own.
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "tests/support/private_names.h"
#include "tests/support/proxy_variables.h"
#include "tools/http_peer.h"

namespace {

using privatenames::Behaviour;
using privatenames::Clock;
using privatenames::MsSince;
using privatenames::NameServer;
using privatenames::WithHangingNameServer;
using privatenames::WithNameServer;

constexpr char kHosts[] = "127.0.0.1 localhost\n127.0.0.1 dev.site.test\n127.0.0.1 proxy.site.test\n";

// The origin, asked for the path, and the proxy, asked for the whole URL: on
// a port of its own, and on 1080, where a proxy named without a port is sought.
struct Peers {
    PeerLog origin;
    PeerLog proxy;
    HttpPeer originPeer{[this](const PeerRequest& r) {
        origin.Add(r);
        return PeerResponse{200, {}, "origin"};
    }};
    HttpPeer proxyPeer{[this](const PeerRequest& r) {
        proxy.Add(r);
        return PeerResponse{200, {}, "proxy"};
    }};
    HttpPeer defaultPortProxy{[this](const PeerRequest& r) {
        proxy.Add(r);
        return PeerResponse{200, {}, "proxy"};
    }};

    bool Start() { return originPeer.Start() && proxyPeer.Start() && defaultPortProxy.Start(1080); }
};

// [::1]:port in front of a peer on 127.0.0.1:port, one connection at a time,
// for the cases that name loopback by its IPv6 address.
class Ipv6Relay {
public:
    Ipv6Relay() = default;
    ~Ipv6Relay() {
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
        if (m_Listen >= 0) close(m_Listen);
    }
    Ipv6Relay(const Ipv6Relay&) = delete;
    Ipv6Relay& operator=(const Ipv6Relay&) = delete;

    bool Start(uint16_t port) {
        m_Listen = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_Listen < 0) return false;
        const int one = 1;
        setsockopt(m_Listen, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        if (bind(m_Listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_Listen, 8) != 0)
            return false;
        m_Thread = std::thread([this, port] { Run(port); });
        return true;
    }

private:
    void Run(uint16_t port) {
        while (!m_Stop) {
            pollfd p{m_Listen, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const int client = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            if (server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                Pump(client, server);
            if (server >= 0) close(server);
            close(client);
        }
    }

    // Both ways until each side has finished sending.
    void Pump(int a, int b) {
        const int from[2] = {a, b};
        const int to[2] = {b, a};
        bool open[2] = {true, true};
        while (!m_Stop && (open[0] || open[1])) {
            pollfd p[2] = {{from[0], static_cast<short>(open[0] ? POLLIN : 0), 0},
                           {from[1], static_cast<short>(open[1] ? POLLIN : 0), 0}};
            if (poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!open[i] || p[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = read(from[i], buffer, sizeof buffer);
                if (n <= 0 || write(to[i], buffer, static_cast<size_t>(n)) != n) {
                    open[i] = false;
                    shutdown(to[i], SHUT_WR);
                }
            }
        }
    }

    int m_Listen = -1;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// Which peer a request reached, and what it was asked for there.
struct Seen {
    std::string route = "none";
    std::string target;
    bool operator==(const Seen& o) const { return route == o.route && target == o.target; }
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << s.route << (s.target.empty() ? "" : " " + s.target);
}

Seen Observe(Peers& peers, const std::function<void()>& request) {
    const size_t origin = peers.origin.Count();
    const size_t proxy = peers.proxy.Count();
    request();
    Seen seen;
    const bool direct = peers.origin.Count() > origin;
    const bool proxied = peers.proxy.Count() > proxy;
    if (direct) seen.target = peers.origin.All().back().target;
    if (proxied) seen.target += peers.proxy.All().back().target;
    seen.route = direct && proxied ? "both" : direct ? "origin" : proxied ? "proxy" : "none";
    return seen;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// A transfer with libcurl's defaults: its own reading of the environment and
// its own resolver.
void PlainTransfer(const std::string& url) {
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
}

struct ClientResult {
    bool ok = false;
    std::string failure;
    long ms = 0;
};

ClientResult ClientGet(const std::string& host, uint16_t port) {
    ClientResult result;
    CHttpClient http("ostiv");
    char address[256];
    std::snprintf(address, sizeof address, "%s:%u", host.c_str(), static_cast<unsigned>(port));
    if (!http.SetServer(address)) {
        result.failure = "SetServer refused it";
        return result;
    }
    std::string reply;
    const auto start = Clock::now();
    result.ok = http.Get("/page", std::string(), reply);
    result.ms = MsSince(start);
    result.failure = http.Failure();
    return result;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// "name=value|name=value": "{proxy}" stands for http://proxy.site.test:PORT
// and "{port}" for PORT, the proxy peer's port.
void SetVariables(ProxyVariables& variables, const std::string& spec, uint16_t proxyPort) {
    const std::string port = std::to_string(proxyPort);
    const std::string text = Replace(Replace(spec, "{proxy}", "http://proxy.site.test:{port}"), "{port}", port);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('|', start);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(start, end - start);
        const size_t eq = pair.find('=');
        ASSERT_NE(eq, std::string::npos) << pair;
        variables.Set(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str());
        start = end + 1;
    }
}

// Each case against a plain libcurl transfer to the same URL. A few carry the
// route the product needs whatever libcurl does, and the failure it reports.
TEST(ProxyRouteTest, EveryRequestTakesTheRouteLibcurlTakes) {
    const struct {
        const char* what;
        const char* host;
        const char* variables;
        const char* needed;   // the route required of the client, when not null
        const char* failure;  // part of the client's failure, when not null
    } cases[] = {
        {"no variables", "dev.site.test", "", "origin", nullptr},
        {"http_proxy", "dev.site.test", "http_proxy={proxy}", "proxy", nullptr},
        {"exempt by name", "dev.site.test", "http_proxy={proxy}|no_proxy=dev.site.test", nullptr, nullptr},
        {"exempt by name, other case", "dev.site.test", "http_proxy={proxy}|no_proxy=DEV.Site.TEST", nullptr, nullptr},
        {"exempt by domain", "dev.site.test", "http_proxy={proxy}|no_proxy=site.test", nullptr, nullptr},
        {"exempt by domain with a dot", "dev.site.test", "http_proxy={proxy}|no_proxy=.site.test", nullptr, nullptr},
        {"a name only ending like the entry", "dev.site.test", "http_proxy={proxy}|no_proxy=ev.site.test", nullptr,
         nullptr},
        {"exempt in a list with blanks", "dev.site.test", "http_proxy={proxy}|no_proxy=other.test, ,dev.site.test",
         nullptr, nullptr},
        {"exempt by address", "127.0.0.1", "http_proxy={proxy}|no_proxy=127.0.0.1", nullptr, nullptr},
        {"exempt by CIDR", "127.0.0.1", "http_proxy={proxy}|no_proxy=10.0.0.0/8,127.0.0.0/8", nullptr, nullptr},
        {"another address", "127.0.0.1", "http_proxy={proxy}|no_proxy=127.0.0.12", nullptr, nullptr},
        {"a name against a CIDR", "dev.site.test", "http_proxy={proxy}|no_proxy=127.0.0.0/8", nullptr, nullptr},
        {"exempt by *", "dev.site.test", "http_proxy={proxy}|no_proxy=*", nullptr, nullptr},
        {"* inside a list", "dev.site.test", "http_proxy={proxy}|no_proxy=other.test,*", nullptr, nullptr},
        {"exempt, the name unknown", "dev.corp.invalid", "http_proxy={proxy}|no_proxy=.corp.invalid", "none",
         "no address for dev.corp.invalid, the name was not found"},
        {"entry with another port", "dev.site.test", "http_proxy={proxy}|no_proxy=dev.site.test:9999", nullptr,
         nullptr},
        {"address entry with a port", "127.0.0.1", "http_proxy={proxy}|no_proxy=127.0.0.1:9999", nullptr, nullptr},
        {"[ alone", "dev.site.test", "http_proxy={proxy}|no_proxy=[", nullptr, nullptr},
        {"[] alone", "dev.site.test", "http_proxy={proxy}|no_proxy=[]", nullptr, nullptr},
        {"[fe80::1 alone", "dev.site.test", "http_proxy={proxy}|no_proxy=[fe80::1", nullptr, nullptr},
        {"[::1 alone", "dev.site.test", "http_proxy={proxy}|no_proxy=[::1", nullptr, nullptr},
        {"[ before the name", "dev.site.test", "http_proxy={proxy}|no_proxy=[,dev.site.test", nullptr, nullptr},
        {"[] before the name", "dev.site.test", "http_proxy={proxy}|no_proxy=[],dev.site.test", nullptr, nullptr},
        {"[::1 after the domain", "dev.site.test", "http_proxy={proxy}|no_proxy=.site.test,[::1", nullptr, nullptr},
        {"[ for an address", "127.0.0.1", "http_proxy={proxy}|no_proxy=[", nullptr, nullptr},
        {"[fe80::1 before an address", "127.0.0.1", "http_proxy={proxy}|no_proxy=[fe80::1,127.0.0.1", nullptr,
         nullptr},
        {"entry with a trailing dot", "dev.site.test", "http_proxy={proxy}|no_proxy=site.test.", nullptr, nullptr},
        {"host with a trailing dot", "dev.site.test.", "http_proxy={proxy}|no_proxy=dev.site.test", nullptr,
         nullptr},
        {"host with a trailing dot, proxied", "dev.site.test.", "http_proxy={proxy}", nullptr, nullptr},
        {"all_proxy", "dev.site.test", "all_proxy={proxy}", nullptr, nullptr},
        {"ALL_PROXY", "dev.site.test", "ALL_PROXY={proxy}", nullptr, nullptr},
        {"HTTP_PROXY", "dev.site.test", "HTTP_PROXY={proxy}", nullptr, nullptr},
        {"http_proxy before all_proxy", "dev.site.test", "http_proxy={proxy}|all_proxy=http://proxy.invalid:1",
         nullptr, nullptr},
        {"http_proxy empty, all_proxy set", "dev.site.test", "http_proxy=|all_proxy={proxy}", nullptr, nullptr},
        {"NO_PROXY", "dev.site.test", "http_proxy={proxy}|NO_PROXY=dev.site.test", nullptr, nullptr},
        {"no_proxy empty, NO_PROXY set", "dev.site.test", "http_proxy={proxy}|no_proxy=|NO_PROXY=dev.site.test",
         nullptr, nullptr},
        {"all_proxy and NO_PROXY", "dev.site.test", "all_proxy={proxy}|NO_PROXY=.site.test", nullptr, nullptr},
        {"proxied, the host unknown here", "dev.corp.invalid", "http_proxy={proxy}", "proxy", nullptr},
        {"proxied, the host unknown, no_proxy elsewhere", "dev.corp.invalid",
         "http_proxy={proxy}|no_proxy=.site.test", "proxy", nullptr},
        {"proxy without scheme", "dev.site.test", "http_proxy=proxy.site.test:{port}", nullptr, nullptr},
        {"proxy by address without scheme", "dev.site.test", "http_proxy=127.0.0.1:{port}", nullptr, nullptr},
        {"proxy by address", "127.0.0.1", "http_proxy=http://127.0.0.1:{port}", nullptr, nullptr},
        {"proxy without port", "dev.site.test", "http_proxy=http://proxy.site.test", nullptr, nullptr},
        {"proxy without scheme or port", "dev.site.test", "http_proxy=proxy.site.test", nullptr, nullptr},
        {"proxy with credentials", "dev.site.test", "http_proxy=http://user:secret@proxy.site.test:{port}",
         nullptr, nullptr},
        {"proxy name in capitals", "dev.site.test", "http_proxy=http://PROXY.Site.Test:{port}", nullptr, nullptr},
        {"proxy name with a trailing dot", "dev.site.test", "http_proxy=http://proxy.site.test.:{port}", nullptr,
         nullptr},
        {"proxy name encoded twice", "dev.site.test", "http_proxy=http://proxy%252esite.test:{port}", nullptr,
         nullptr},
        {"proxy name unknown", "dev.site.test", "http_proxy=http://proxy.invalid:{port}", "none",
         "no address for the proxy proxy.invalid, the name was not found"},
        {"proxy name unknown, host exempt", "dev.site.test",
         "http_proxy=http://proxy.invalid:{port}|no_proxy=dev.site.test", "origin", nullptr},
        {"host by IPv6 address", "[::1]", "", "origin", nullptr},
        {"IPv6 host exempt, the proxy named", "[::1]", "http_proxy={proxy}|no_proxy=::1", nullptr, nullptr},
        {"IPv6 host exempt by CIDR", "[::1]", "http_proxy={proxy}|no_proxy=::1/128", nullptr, nullptr},
        {"IPv6 host exempt by *", "[::1]", "http_proxy={proxy}|no_proxy=*", "origin", nullptr},
        {"IPv6 host proxied", "[::1]", "http_proxy={proxy}", "proxy", nullptr},
        {"proxy by IPv6 address", "dev.site.test", "http_proxy=http://[::1]:{port}", "proxy", nullptr},
        {"proxy by IPv6 address, IPv6 host", "[::1]", "http_proxy=http://[::1]:{port}", "proxy", nullptr},
        {"proxy by IPv6 address, host unknown here", "dev.corp.invalid", "http_proxy=http://[::1]:{port}", "proxy",
         nullptr},
        {"proxy by IPv6 address, host exempt", "dev.site.test", "http_proxy=http://[::1]:{port}|no_proxy=.site.test",
         "origin", nullptr},
    };
    WithNameServer(
        Behaviour{0, -1},
        [&](NameServer&) {
            curl_global_init(CURL_GLOBAL_DEFAULT);
            Peers peers;
            ASSERT_TRUE(peers.Start());
            const uint16_t originPort = peers.originPeer.Port();
            Ipv6Relay originRelay;
            Ipv6Relay proxyRelay;
            const bool ipv6 = originRelay.Start(originPort) && proxyRelay.Start(peers.proxyPeer.Port());
            if (!ipv6) std::printf("no IPv6 on loopback here: the cases that use it are left out\n");
            std::string table = "\nroute of GET http://HOST:" + std::to_string(originPort) + "/page (proxy on " +
                                std::to_string(peers.proxyPeer.Port()) + " and 1080)\n";
            char line[512];
            std::snprintf(line, sizeof line, "%-46s %-18s %-7s %-7s %6s  %s\n", "case", "host", "libcurl", "client",
                          "ms", "client's failure");
            table += line;
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                if (!ipv6 && (c.host[0] == '[' || std::string(c.variables).find("//[") != std::string::npos))
                    continue;
                ProxyVariables variables;
                SetVariables(variables, c.variables, peers.proxyPeer.Port());
                const std::string url = std::string("http://") + c.host + ":" + std::to_string(originPort) + "/page";
                const Seen reference = Observe(peers, [&] { PlainTransfer(url); });
                ClientResult result;
                const Seen seen = Observe(peers, [&] { result = ClientGet(c.host, originPort); });
                EXPECT_EQ(seen, reference) << result.failure;
                EXPECT_EQ(result.ok, seen.route != "none") << result.failure;
                EXPECT_LT(result.ms, 1000);  // nothing here is held
                if (c.needed) {
                    EXPECT_EQ(seen.route, c.needed);
                }
                if (c.failure) {
                    EXPECT_NE(result.failure.find(c.failure), std::string::npos) << result.failure;
                }
                std::snprintf(line, sizeof line, "%-46s %-18s %-7s %-7s %6ld  %s\n", c.what, c.host,
                              reference.route.c_str(), seen.route.c_str(), result.ms,
                              result.ok ? "" : result.failure.c_str());
                table += line;
            }
            std::printf("%s", table.c_str());
        },
        kHosts);
}

// With every query to the name server held, libcurl's own resolver would wait
// for ever, so the routes here are stated: a host the proxy is not used for
// goes direct at once, its name from the hosts file; a proxied host's name is
// the proxy's to look up; only a request through a proxy whose name is held
// waits, for the lookup's 3 s, and fails naming the proxy.
TEST(ProxyRouteTest, OnlyRequestsThroughAProxyWaitOnItsName) {
    WithHangingNameServer(
        [](NameServer&) {
            Peers peers;
            ASSERT_TRUE(peers.Start());
            const uint16_t originPort = peers.originPeer.Port();
            const struct {
                const char* what;
                const char* host;
                const char* variables;
                const char* route;
                long atLeastMs;
                long atMostMs;
            } cases[] = {
                {"exempt by name, the proxy's name held", "dev.site.test",
                 "http_proxy=http://proxy.held.test:{port}|no_proxy=dev.site.test", "origin", 0, 1000},
                {"exempt by CIDR, the proxy's name held", "127.0.0.1",
                 "http_proxy=http://proxy.held.test:{port}|no_proxy=127.0.0.0/8", "origin", 0, 1000},
                {"exempt by *, all_proxy's name held", "dev.site.test",
                 "all_proxy=http://proxy.held.test:{port}|NO_PROXY=*", "origin", 0, 1000},
                {"proxied, the host's own name held", "device.held.test", "http_proxy={proxy}", "proxy", 0, 1000},
                {"proxied, the proxy's name held", "dev.site.test", "http_proxy=http://proxy.held.test:{port}",
                 "none", 2900, 4000},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                ProxyVariables variables;
                SetVariables(variables, c.variables, peers.proxyPeer.Port());
                ClientResult result;
                const Seen seen = Observe(peers, [&] { result = ClientGet(c.host, originPort); });
                EXPECT_EQ(seen.route, c.route) << result.failure;
                EXPECT_GE(result.ms, c.atLeastMs);
                EXPECT_LE(result.ms, c.atMostMs);
                if (seen.route == "none") {
                    EXPECT_NE(result.failure.find("no address for the proxy proxy.held.test"), std::string::npos)
                        << result.failure;
                }
                std::printf("%-40s %-7s %5ld ms  %s\n", c.what, seen.route.c_str(), result.ms,
                            result.failure.c_str());
            }
        },
        kHosts);
}

// tests/support/socks_peer.py in a folder of its own: a SOCKS5 proxy that logs
// each target it is asked to connect to.
class SocksPeer {
public:
    SocksPeer() {
        char dir[] = "/tmp/ostiv-socks-XXXXXX";
        if (!mkdtemp(dir)) return;
        m_Dir = dir;
        const std::string script = std::string(OSTIV_SOURCE_DIR) + "/tests/support/socks_peer.py";
        const pid_t parent = getpid();
        m_Pid = fork();
        if (m_Pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            execl("/usr/bin/python3", "python3", script.c_str(), m_Dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; m_Pid > 0 && i < 500 && m_Port == 0; ++i) {
            std::ifstream f(m_Dir + "/port");
            unsigned port = 0;
            if (f >> port)
                m_Port = static_cast<uint16_t>(port);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~SocksPeer() {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        if (!m_Dir.empty()) std::system(("rm -rf " + m_Dir).c_str());
    }
    SocksPeer(const SocksPeer&) = delete;
    SocksPeer& operator=(const SocksPeer&) = delete;
    uint16_t Port() const { return m_Port; }
    // The targets asked for, from the first'th on.
    std::vector<std::string> Connects(size_t first = 0) const {
        std::vector<std::string> lines;
        std::ifstream f(m_Dir + "/connects");
        for (std::string line; std::getline(f, line);) lines.push_back(line);
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(first, lines.size())));
        return lines;
    }

private:
    std::string m_Dir;
    pid_t m_Pid = -1;
    uint16_t m_Port = 0;
};

// Through a SOCKS proxy, libcurl itself looks the host up unless the proxy is
// to (socks5h); either way the client takes libcurl's route and hands the
// proxy the same target, a name or the address of the hosts file.
TEST(ProxyRouteTest, ThroughASocksProxyTheTargetIsTheOneLibcurlGives) {
    WithNameServer(
        Behaviour{0, -1},
        [](NameServer&) {
            Peers peers;
            ASSERT_TRUE(peers.Start());
            SocksPeer socks;
            ASSERT_NE(socks.Port(), 0);
            const std::string port = std::to_string(socks.Port());
            const uint16_t originPort = peers.originPeer.Port();
            const struct {
                const char* what;
                const char* host;
                std::string proxy;
                const char* noProxy;
            } cases[] = {
                {"socks5, the proxy by name", "dev.site.test", "socks5://proxy.site.test:" + port, nullptr},
                {"socks5, the proxy by address", "dev.site.test", "socks5://127.0.0.1:" + port, nullptr},
                {"socks5h: names are the proxy's", "dev.site.test", "socks5h://proxy.site.test:" + port, nullptr},
                {"socks5, the host by address", "127.0.0.1", "socks5://proxy.site.test:" + port, nullptr},
                {"socks5, the host exempt", "dev.site.test", "socks5://proxy.site.test:" + port, "dev.site.test"},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                ProxyVariables variables;
                variables.Set("http_proxy", c.proxy.c_str());
                if (c.noProxy) variables.Set("no_proxy", c.noProxy);
                const std::string url = "http://" + std::string(c.host) + ":" + std::to_string(originPort) + "/page";
                size_t before = socks.Connects().size();
                const Seen expected = Observe(peers, [&] { PlainTransfer(url); });
                const std::vector<std::string> libcurls = socks.Connects(before);
                before = socks.Connects().size();
                ClientResult result;
                const Seen seen = Observe(peers, [&] { result = ClientGet(c.host, originPort); });
                const std::vector<std::string> ours = socks.Connects(before);
                EXPECT_EQ(expected.route, "origin");
                EXPECT_EQ(seen, expected) << result.failure;
                EXPECT_EQ(ours, libcurls);
                EXPECT_EQ(libcurls.size(), c.noProxy ? 0u : 1u);
                std::printf("%-34s %s via SOCKS to %s\n", c.what, seen.route.c_str(),
                            ours.empty() ? "(direct)" : ours.front().c_str());
            }
        },
        kHosts);
}

// What the client looks up when libcurl asks for the proxy: the URL's host
// (never its user) decoded as libcurl decodes it, on the URL's port or,
// without one, on both of libcurl's defaults for a proxy.
TEST(ProxyRouteTest, ProxyNameOfTakesTheHostAndPortsOfTheUrl) {
    const struct {
        const char* text;
        bool named;
        const char* host;
        std::vector<uint16_t> ports;
    } cases[] = {
        {"http://proxy.site.test:3128", true, "proxy.site.test", {3128}},
        {"http://proxy.site.test:3128/", true, "proxy.site.test", {3128}},
        {"proxy.site.test:8080", true, "proxy.site.test", {8080}},
        {"proxy.site.test", true, "proxy.site.test", {1080, 443}},
        {"http://user:secret@proxy.site.test", true, "proxy.site.test", {1080, 443}},
        {"http://proxy%2esite.test:1", true, "proxy.site.test", {1}},
        {"http://proxy%252esite.test:1", true, "proxy.site.test", {1}},
        {"%2510", false, "", {}},
        {"socks5h://socks.site.test", true, "socks.site.test", {1080, 443}},
        {"127.0.0.1:3128", true, "127.0.0.1", {3128}},
        {"", false, "", {}},
        {nullptr, false, "", {}},
        {"http://:3128", false, "", {}},
        {"http://proxy.site.test:99999", false, "", {}},
        {"http://a b:1", false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        ProxyName name;
        name.host = "left over";
        EXPECT_EQ(ProxyNameOf(c.text, name), c.named);
        EXPECT_EQ(name.host, c.host);
        EXPECT_EQ(name.ports, c.ports);
    }
}

}  // namespace
