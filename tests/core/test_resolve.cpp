#include "core/resolve.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/address.h"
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

constexpr char kHangingName[] = "stuck.test";

// Entries of a /proc/self folder: this process's threads or descriptors.
int CountEntries(const char* folder) {
    DIR* dir = opendir(folder);
    if (!dir) return -1;
    int n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // the listing's own
}

struct Footprint {
    int threads = CountEntries("/proc/self/task");
    int descriptors = CountEntries("/proc/self/fd");
};

// Taken once a thread has come and gone, so that a helper thread that a
// sanitizer's runtime starts with the first thread is already counted.
Footprint Baseline() {
    std::thread([] {}).join();
    return Footprint();
}

// Runs `lookup` count times, one after another or all at once.
void RunCallers(int count, bool atOnce, const std::function<void()>& lookup) {
    if (!atOnce) {
        for (int i = 0; i < count; ++i) lookup();
        return;
    }
    std::vector<std::thread> callers;
    for (int i = 0; i < count; ++i) callers.emplace_back(lookup);
    for (std::thread& t : callers) t.join();
}

TEST(ResolveTest, EndsWithinItsBoundWhateverTheNameServerDoes) {
    WithHangingNameServer([](NameServer&) {
        // The hosts file and a numeric address need no name server; a numeric
        // one not even time.
        struct Case {
            const char* name;
            int boundMs;
            const char* address;  // null: does not resolve
        };
        const Case cases[] = {
            {"localhost", 5000, "127.0.0.1"},
            {"192.0.2.7", 0, "192.0.2.7"},
            {"", 5000, nullptr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::uint32_t address = 0;
            EXPECT_EQ(ResolveIPv4(c.name, c.boundMs, &address), c.address != nullptr);
            if (c.address) {
                EXPECT_EQ(address, ParseIPv4(c.address));
            }
        }
        // The name server holds the lookup (it is not a quick failure); the
        // bound ends it.
        const auto start = Clock::now();
        EXPECT_FALSE(ResolveIPv4(kHangingName, 1000, nullptr));
        EXPECT_GE(MsSince(start), 950);
        EXPECT_LT(MsSince(start), 4000);
    });
}

TEST(ResolveTest, LeavesFewLookupsBehindAndRecoversWhenTheyEnd) {
    WithHangingNameServer([](NameServer& server) {
        // Each lookup given up on leaves a thread waiting on the server. After
        // a few, another name fails at once instead of waiting out its bound.
        for (int i = 0; i < 8; ++i) EXPECT_FALSE(ResolveIPv4(kHangingName, 300, nullptr));
        auto start = Clock::now();
        EXPECT_FALSE(ResolveIPv4(kHangingName, 10000, nullptr));
        EXPECT_LT(MsSince(start), 2000);
        std::uint32_t address = 0;
        EXPECT_TRUE(ResolveIPv4("192.0.2.7", 0, &address));
        EXPECT_EQ(address, ParseIPv4("192.0.2.7"));

        // With the server gone the stuck lookups end, and names resolve again.
        server.Stop();
        start = Clock::now();
        bool resolved = false;
        while (!resolved && MsSince(start) < 10000) {
            resolved = ResolveIPv4("localhost", 5000, &address);
            if (!resolved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(resolved);
        EXPECT_EQ(address, ParseIPv4("127.0.0.1"));
    });
}

// The HTTP client's lookup is bounded like its connect: a request to a name
// the server holds ends after 3 s, not after the request's bound; a cancel
// ends it at once.
TEST(ResolveTest, HttpRequestToAHeldNameEndsWithItsConnectBoundOrACancel) {
    WithHangingNameServer([](NameServer&) {
        for (const bool cancelled : {false, true}) {
            SCOPED_TRACE(cancelled ? "cancelled" : "left to its bound");
            CHttpClient http("ostiv");
            char address[256] = "stuck.test:8080";
            ASSERT_TRUE(http.SetServer(address));
            std::thread canceller([&] {
                if (!cancelled) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                http.Cancel();
            });
            std::string reply;
            const auto start = Clock::now();
            EXPECT_FALSE(http.Get("/", std::string(), reply));
            const long took = MsSince(start);
            canceller.join();
            if (cancelled) {
                EXPECT_LT(took, 1000);
            } else {
                EXPECT_GE(took, 2900);
                EXPECT_LT(took, 8000);
            }
        }
    });
}

// Lookups of a kind share one pool: however many callers give up on a held
// name, one after another or all at once, directly or through HTTP requests,
// no more than the pool's four threads (and their descriptors) stay; device
// polls and calls together leave eight.
TEST(ResolveTest, HeldLookupsLeaveAtMostThePoolsThreadsWhoeverAsks) {
    auto lookup = [] { EXPECT_FALSE(ResolveIPv4(kHangingName, 500, nullptr)); };
    auto request = [](LookupKind kind) {
        CHttpClient http("ostiv");
        http.SetLookupKind(kind);
        http.SetRequestLimit(500);
        char address[256] = "stuck.test:8080";
        ASSERT_TRUE(http.SetServer(address));
        std::string reply;
        EXPECT_FALSE(http.Get("/", std::string(), reply));
    };
    auto call = [&] { request(LookupKind::Call); };
    auto poll = [&] { request(LookupKind::DevicePoll); };
    int turn = 0;
    auto both = [&] { request(turn++ % 2 ? LookupKind::Call : LookupKind::DevicePoll); };
    const struct {
        const char* what;
        int count;
        bool atOnce;
        std::function<void()> call;
        int threads;
    } cases[] = {
        {"lookups one after another", 26, false, lookup, 4},
        {"lookups at once", 16, true, lookup, 4},
        {"requests one after another", 26, false, call, 4},
        {"requests at once", 16, true, call, 4},
        {"device polls at once", 16, true, poll, 4},
        {"device polls and calls one after another", 26, false, both, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WithHangingNameServer([&](NameServer&) {
            const Footprint before = Baseline();
            RunCallers(c.count, c.atOnce, c.call);
            const Footprint after;
            std::printf("%d %s: %d threads and %d descriptors more\n", c.count, c.what,
                        after.threads - before.threads, after.descriptors - before.descriptors);
            EXPECT_LE(after.threads - before.threads, c.threads);
            EXPECT_LE(after.descriptors - before.descriptors, 2 * c.threads);
        });
    }
}

// A full pool of lookups that do end is waited for, not refused: a burst of
// callers on a slow name all get its address, and the threads end with them.
TEST(ResolveTest, ABurstOfCallersOnASlowNameAllGetItsAddress) {
    WithNameServer(Behaviour{200, -1}, [](NameServer&) {
        const Footprint before = Baseline();
        RunCallers(16, true, [] {
            std::uint32_t address = 0;
            EXPECT_TRUE(ResolveIPv4("slow.test", 5000, &address));
            EXPECT_EQ(address, ParseIPv4("127.0.0.1"));
        });
        const auto start = Clock::now();
        while (Footprint().threads > before.threads && MsSince(start) < 2000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(Footprint().threads, before.threads);
    });
}

// A request to a name goes to the address looked up, with the name in its
// Host header; a redirect to another name is followed the same way, a POST
// going on as a GET as the HTTP library's own following would.
TEST(ResolveTest, HttpRequestsByNameAndTheirRedirectsKeepTheName) {
    WithNameServer(Behaviour{0, -1}, [](NameServer&) {
        PeerLog log;
        uint16_t port = 0;
        HttpPeer peer([&](const PeerRequest& r) {
            log.Add(r);
            if (r.Path() == "/moved")
                return PeerResponse{302, {"Location: http://other.test:" + std::to_string(port) + "/here"}, ""};
            return PeerResponse{200, {}, r.method + " " + r.Header("host")};
        });
        ASSERT_TRUE(peer.Start());
        port = peer.Port();
        const std::string server = "first.test:" + std::to_string(port);
        CHttpClient http("ostiv");
        char address[256];
        std::snprintf(address, sizeof address, "%s", server.c_str());
        ASSERT_TRUE(http.SetServer(address));
        std::string reply;
        ASSERT_TRUE(http.Get("/", std::string(), reply));
        EXPECT_EQ(reply, "GET " + server);
        ASSERT_TRUE(http.Post("/moved", "a=1", reply));
        EXPECT_EQ(reply, "GET other.test:" + std::to_string(port));
        const auto requests = log.All();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[1].method, "POST");
        EXPECT_EQ(requests[1].Header("host"), server);

        // A proxy named in the environment is looked up the same way; the
        // request names the device to it.
        setenv("http_proxy", ("http://proxy.test:" + std::to_string(port)).c_str(), 1);
        ASSERT_TRUE(http.Get("/page", std::string(), reply));
        unsetenv("http_proxy");
        EXPECT_EQ(log.All().back().target, "http://" + server + "/page");
    });
}

// Through a proxy, a device name that does not resolve here is the proxy's to
// look up, even where no_proxy exempts it: the request still reaches it, after
// the lookup's bound at most.
TEST(ResolveTest, ThroughAProxyADeviceNameNeedNotResolveHere) {
    WithHangingNameServer([](NameServer&) {
        PeerLog log;
        HttpPeer proxy([&](const PeerRequest& r) {
            log.Add(r);
            return PeerResponse{200, {}, "via proxy"};
        });
        ASSERT_TRUE(proxy.Start());
        setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
        // Exempting the name would leave its lookup to the HTTP library, unbounded.
        setenv("no_proxy", "device.test", 1);
        CHttpClient http("ostiv");
        char address[] = "device.test:8080";
        ASSERT_TRUE(http.SetServer(address));
        std::string reply;
        const bool ok = http.Get("/page", std::string(), reply);
        unsetenv("http_proxy");
        unsetenv("no_proxy");
        ASSERT_TRUE(ok);
        EXPECT_EQ(reply, "via proxy");
        ASSERT_EQ(log.Count(), 1u);
        EXPECT_EQ(log.All().back().target, "http://device.test:8080/page");
    });
}

// Device polls given up on hold only their own places: a call then still
// gets its lookup, and a name of the hosts file is answered while the name
// server holds every query. Before, the calls found every place taken and
// failed at once.
TEST(ResolveTest, DevicePollsGivenUpOnLeaveTheCallsTheirPlaces) {
    WithHangingNameServer(
        [](NameServer&) {
            RunCallers(8, true, [] {
                EXPECT_NE(LookupIPv4("device.test", 300, nullptr, nullptr, LookupKind::DevicePoll),
                          LookupResult::Found);
            });
            EXPECT_EQ(LookupIPv4("device.test", 3000, nullptr, nullptr, LookupKind::DevicePoll),
                      LookupResult::NoPlace);
            std::uint32_t address = 0;
            EXPECT_EQ(LookupIPv4("sms.site.test", 3000, &address), LookupResult::Found);
            EXPECT_EQ(address, ParseIPv4("127.0.0.2"));
        },
        "127.0.0.1 localhost\n127.0.0.2 sms.site.test\n");
}

TEST(ProxyTest, NoProxyExemptsAHostAsTheHttpLibraryReadsIt) {
    const struct {
        const char* host;
        const char* list;
        bool exempt;
    } cases[] = {
        {"127.0.0.1", nullptr, false},
        {"127.0.0.1", "", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "localhost, 127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1:8080", true},
        {"127.0.0.12", "127.0.0.1", false},
        {"127.0.0.1", "127.0.0.0/8", true},
        {"10.1.2.3", "10.1.0.0/16", true},
        {"10.2.2.3", "10.1.0.0/16", false},
        {"10.1.2.3", "10.1.0.0/33", false},
        {"localhost", "localhost", true},
        {"LocalHost", "localhost", true},
        {"dev.site.test", "site.test", true},
        {"dev.site.test", ".site.test", true},
        {"dev.site.test", "SITE.test.", true},
        {"dev.site.test.", "dev.site.test", true},
        {"devsite.test", "site.test", false},
        {"site.test", ".site.test", true},
        {"dev.site.test", "test.dev", false},
        {"dev.site.test", "*", true},
        {"dev.site.test", " * ", true},
        {"dev.site.test", "other.test,*", false},
        {"dev.site.test", "other.test,,  dev.site.test:80", true},
        {"::1", "::1", true},
        {"[::1]", "::1/128", true},
        {"::1", "127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExemptFromProxy(c.host, c.list), c.exempt) << c.host << " / " << (c.list ? c.list : "(none)");
}

// A host that no_proxy exempts goes direct at once, whether the proxy's name
// is unknown or held by the name server; only a host that goes through the
// proxy needs its name, and that host's own name is the proxy's to look up.
// Before, every request looked the proxy up first: an unknown proxy failed
// every request and a held one made each wait out the lookup's 3 s.
TEST(ProxyTest, OnlyRequestsThroughTheProxyWaitOnItsName) {
    WithHangingNameServer(
        [](NameServer&) {
            PeerLog log;
            HttpPeer peer([&](const PeerRequest& r) {
                log.Add(r);
                return PeerResponse{200, {}, r.target};
            });
            ASSERT_TRUE(peer.Start());
            const std::string port = std::to_string(peer.Port());
            const std::string proxyByName = "http://proxy.site.test:" + port;
            const struct {
                const char* what;
                std::string host;
                const char* proxy;
                const char* noProxy;
                bool ok;
                std::string target;  // what the peer was asked for
                long atMostMs;
                long atLeastMs;
            } cases[] = {
                {"no proxy variables", "127.0.0.1", nullptr, nullptr, true, "/page", 1000, 0},
                {"exempt by address", "127.0.0.1", "http://proxy.invalid:3128", "127.0.0.1", true, "/page", 1000, 0},
                {"exempt by name", "localhost", "http://proxy.invalid:3128", "localhost", true, "/page", 1000, 0},
                {"exempt by domain", "dev.site.test", "http://proxy.invalid:3128", ".site.test", true, "/page", 1000, 0},
                {"exempt by CIDR", "127.0.0.1", "http://proxy.invalid:3128", "10.0.0.0/8,127.0.0.0/8", true, "/page",
                 1000, 0},
                {"exempt by *", "dev.site.test", "http://proxy.invalid:3128", "*", true, "/page", 1000, 0},
                {"exempt, the proxy's name held", "127.0.0.1", "http://proxy.held.test:3128", "127.0.0.1", true,
                 "/page", 1000, 0},
                {"not exempt, through a proxy that answers", "far.example", proxyByName.c_str(), "127.0.0.1", true,
                 "http://far.example:" + port + "/page", 1000, 0},
                {"not exempt, the proxy's name unknown", "127.0.0.1", "http://proxy.invalid:3128", "localhost", false,
                 "", 1000, 0},
                {"not exempt, the proxy's name held", "127.0.0.1", "http://proxy.held.test:3128", nullptr, false, "",
                 4000, 2900},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                ProxyVariables variables(c.proxy, c.noProxy);
                CHttpClient http("ostiv");
                char address[256];
                std::snprintf(address, sizeof address, "%s:%s", c.host.c_str(), port.c_str());
                ASSERT_TRUE(http.SetServer(address));
                const std::size_t before = log.Count();
                std::string reply;
                const auto start = Clock::now();
                EXPECT_EQ(http.Get("/page", std::string(), reply), c.ok) << http.Failure();
                const long took = MsSince(start);
                EXPECT_LE(took, c.atMostMs);
                EXPECT_GE(took, c.atLeastMs);
                if (c.ok) {
                    EXPECT_EQ(reply, c.target);
                } else {
                    EXPECT_EQ(log.Count(), before);
                    EXPECT_NE(http.Failure().find("proxy"), std::string::npos) << http.Failure();
                }
            }
        },
        "127.0.0.1 localhost\n127.0.0.1 dev.site.test\n127.0.0.1 proxy.site.test\n");
}

}  // namespace
