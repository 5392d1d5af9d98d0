#include "core/resolve.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
// sanitizer's runtime starts with the first thread is already counted, and
// once that thread has left the list.
Footprint Baseline() {
    std::thread([] {}).join();
    Footprint base;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const Footprint now;
        if (now.threads == base.threads && now.descriptors == base.descriptors) break;
        base = now;
    }
    return base;
}

// A joined thread can stay listed for a moment after it has ended.
Footprint SettledAt(const Footprint& base) {
    const auto start = Clock::now();
    Footprint now;
    while ((now.threads > base.threads || now.descriptors > base.descriptors) && MsSince(start) < 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = Footprint();
    }
    return now;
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

// Every lookup ends by its answer, its bound or its cancel flag, whatever the
// name server does; the flag is looked at while the server is silent.
TEST(ResolveTest, EndsAtItsAnswerItsBoundOrItsCancel) {
    WithHangingNameServer(
        [](NameServer&) {
            const struct {
                const char* what;
                const char* name;
                int boundMs;
                int cancelAfterMs;  // -1: never, 0: cancelled before the call
                LookupResult result;
                const char* address;  // when found
                long atLeastMs;
                long atMostMs;
            } cases[] = {
                {"numeric, no time at all", "192.0.2.7", 0, -1, LookupResult::Found, "192.0.2.7", 0, 50},
                {"no name", "", 5000, -1, LookupResult::NotFound, nullptr, 0, 50},
                {"hosts file", "localhost", 5000, -1, LookupResult::Found, "127.0.0.1", 0, 100},
                {"unknown to the name server", "nothing.invalid", 5000, -1, LookupResult::NotFound, nullptr, 0, 1000},
                {"held, to its bound", kHangingName, 1000, -1, LookupResult::TimedOut, nullptr, 950, 1150},
                {"held, cancelled", kHangingName, 10000, 300, LookupResult::Cancelled, nullptr, 280, 300 + 50 + 70},
                {"cancelled before it starts", kHangingName, 10000, 0, LookupResult::Cancelled, nullptr, 0, 50},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                std::atomic<bool> cancel{c.cancelAfterMs == 0};
                std::thread canceller([&] {
                    if (c.cancelAfterMs <= 0) return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.cancelAfterMs));
                    cancel = true;
                });
                std::uint32_t address = 0;
                const auto start = Clock::now();
                const LookupResult result = LookupIPv4(c.name, c.boundMs, &address, &cancel);
                const long took = MsSince(start);
                canceller.join();
                EXPECT_EQ(result, c.result) << LookupFailureText(result);
                if (c.address) {
                    EXPECT_EQ(address, ParseIPv4(c.address));
                }
                EXPECT_GE(took, c.atLeastMs);
                EXPECT_LE(took, c.atMostMs);
            }
        },
        "127.0.0.1 localhost\n");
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

// However many callers give up on a held name, one after another or all at
// once, directly or through HTTP requests, nothing of their lookups stays once
// they have returned: no thread, no descriptor.
TEST(ResolveTest, HeldLookupsLeaveNoThreadOrDescriptorBehind) {
    auto lookup = [] {
        const auto start = Clock::now();
        EXPECT_EQ(LookupIPv4(kHangingName, 300, nullptr), LookupResult::TimedOut);
        EXPECT_GE(MsSince(start), 250);  // held, not refused at once
    };
    auto request = [] {
        CHttpClient http("ostiv");
        http.SetRequestLimit(500);
        char address[256] = "stuck.test:8080";
        ASSERT_TRUE(http.SetServer(address));
        std::string reply;
        const auto start = Clock::now();
        EXPECT_FALSE(http.Get("/", std::string(), reply));
        EXPECT_GE(MsSince(start), 450);
        EXPECT_NE(http.Failure().find("no address for stuck.test"), std::string::npos) << http.Failure();
    };
    const struct {
        const char* what;
        int count;
        bool atOnce;
        std::function<void()> call;
    } cases[] = {
        {"lookups one after another", 12, false, lookup},
        {"lookups at once", 16, true, lookup},
        {"requests one after another", 10, false, request},
        {"requests at once", 16, true, request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WithHangingNameServer([&](NameServer&) {
            // What the first lookup and request set up for good belongs to the base.
            EXPECT_TRUE(ResolveIPv4("localhost", 1000, nullptr));
            {
                CHttpClient http("ostiv");
                char address[256] = "127.0.0.1:1";
                std::string reply;
                ASSERT_TRUE(http.SetServer(address));
                http.Get("/", std::string(), reply);
            }
            const Footprint before = Baseline();
            RunCallers(c.count, c.atOnce, c.call);
            const Footprint after = SettledAt(before);
            std::printf("%d %s: %d threads and %d descriptors more\n", c.count, c.what,
                        after.threads - before.threads, after.descriptors - before.descriptors);
            EXPECT_LE(after.threads, before.threads);
            EXPECT_LE(after.descriptors, before.descriptors);
        });
    }
}

// Callers waiting on held names inside their bounds do not keep another one
// from its answer: a name of the hosts file is answered at once, again and
// again, while they wait.
TEST(ResolveTest, AHostsFileNameIsAnsweredAtOnceWhileOtherLookupsAreHeld) {
    WithHangingNameServer(
        [](NameServer&) {
            std::atomic<int> held{0};
            std::vector<std::thread> waiting;
            for (int i = 0; i < 16; ++i)
                waiting.emplace_back([&, i] {
                    const std::string name = "held" + std::to_string(i) + ".test";
                    if (LookupIPv4(name.c_str(), 3000, nullptr) == LookupResult::TimedOut) ++held;
                });
            // Long enough for every one of them to be waiting on the server's TCP.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            for (int i = 0; i < 5; ++i) {
                SCOPED_TRACE(i);
                std::uint32_t address = 0;
                const auto start = Clock::now();
                EXPECT_EQ(LookupIPv4("router.site.test", 5000, &address), LookupResult::Found);
                const long took = MsSince(start);
                EXPECT_LT(took, 100);
                EXPECT_EQ(address, ParseIPv4("127.0.0.2"));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            for (std::thread& t : waiting) t.join();
            // They were held all along, to their bounds.
            EXPECT_EQ(held.load(), 16);
        },
        "127.0.0.1 localhost\n127.0.0.2 router.site.test\n");
}

// Whether the hosts file or the name server is asked first is the system's
// setting, not the program's: the name server says 127.0.0.1 for every name,
// the hosts file 127.0.0.2 for this one.
TEST(ResolveTest, TheSystemsSettingsOrderTheHostsFileAndTheNameServer) {
    const struct {
        const char* nsswitch;
        const char* address;
    } cases[] = {
        {"hosts: files dns\n", "127.0.0.2"},
        {"hosts: dns files\n", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nsswitch);
        WithNameServer(
            Behaviour{0, -1},
            [&](NameServer&) {
                const std::string error = privatenames::BindText("/etc/nsswitch.conf", c.nsswitch);
                ASSERT_TRUE(error.empty()) << error;
                std::uint32_t address = 0;
                EXPECT_EQ(LookupIPv4("both.site.test", 5000, &address), LookupResult::Found);
                EXPECT_EQ(address, ParseIPv4(c.address));
            },
            "127.0.0.1 localhost\n127.0.0.2 both.site.test\n");
    }
}

// A burst of callers on a slow name all get its address, and no thread of
// theirs stays.
TEST(ResolveTest, ABurstOfCallersOnASlowNameAllGetItsAddress) {
    WithNameServer(Behaviour{200, -1}, [](NameServer&) {
        const Footprint before = Baseline();
        RunCallers(16, true, [] {
            std::uint32_t address = 0;
            EXPECT_TRUE(ResolveIPv4("slow.test", 5000, &address));
            EXPECT_EQ(address, ParseIPv4("127.0.0.1"));
        });
        EXPECT_LE(SettledAt(before).threads, before.threads);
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
        bool ok = false;
        {
            ProxyVariables variables(("http://proxy.test:" + std::to_string(port)).c_str(), nullptr);
            ok = http.Get("/page", std::string(), reply);
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(log.All().back().target, "http://" + server + "/page");
    });
}

// A client hands each address to the HTTP library for one request only: a
// device whose name moves in the hosts file is reached at its new address by
// the same client's next request, not at the one it was first given.
TEST(ResolveTest, AClientsNextRequestLooksTheNameUpAgain) {
    WithHangingNameServer(
        [](NameServer&) {
            HttpPeer peer([](const PeerRequest&) { return PeerResponse{200, {}, "here"}; });
            ASSERT_TRUE(peer.Start());
            CHttpClient http("ostiv");
            char address[256];
            std::snprintf(address, sizeof address, "dev.site.test:%u", peer.Port());
            ASSERT_TRUE(http.SetServer(address));
            auto moveTo = [](const char* where) {
                FILE* hosts = std::fopen("/etc/hosts", "w");  // the namespace's own copy
                ASSERT_NE(hosts, nullptr);
                std::fprintf(hosts, "127.0.0.1 localhost\n%s dev.site.test\n", where);
                std::fclose(hosts);
            };
            const struct {
                const char* address;
                bool reached;
            } steps[] = {{"127.0.0.1", true}, {"127.0.0.3", false}, {"127.0.0.1", true}};
            for (const auto& step : steps) {
                SCOPED_TRACE(step.address);
                moveTo(step.address);
                std::string reply;
                EXPECT_EQ(http.Get("/", std::string(), reply), step.reached) << http.Failure();
                if (!step.reached) {
                    EXPECT_EQ(http.Failure(), "no connection");
                }
            }
        },
        "127.0.0.1 localhost\n127.0.0.1 dev.site.test\n");
}

}  // namespace
