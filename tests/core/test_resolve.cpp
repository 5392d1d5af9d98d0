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

}  // namespace
