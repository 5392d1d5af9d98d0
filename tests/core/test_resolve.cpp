#include "core/resolve.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netdb.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/address.h"
#include "core/http.h"
#include "core/socket.h"
#include "tests/support/descriptors.h"
#include "tests/support/private_names.h"
#include "tests/support/proxy_variables.h"
#include "tests/support/silent_listener.h"
#include "tools/http_peer.h"

namespace {

using privatenames::Behaviour;
using privatenames::Clock;
using privatenames::MsSince;
using privatenames::NameServer;
using privatenames::Udp;
using privatenames::WithHangingNameServer;
using privatenames::WithNameServer;
using privatenames::ZoneServer;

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
                std::vector<std::uint32_t> addresses;
                const auto start = Clock::now();
                const LookupResult result = LookupIPv4(c.name, c.boundMs, &addresses, &cancel);
                const long took = MsSince(start);
                canceller.join();
                EXPECT_EQ(result, c.result) << LookupFailureText(result);
                if (c.address) {
                    EXPECT_EQ(addresses, std::vector<std::uint32_t>{ParseIPv4(c.address)});
                }
                EXPECT_GE(took, c.atLeastMs);
                EXPECT_LE(took, c.atMostMs);
            }
        },
        "127.0.0.1 localhost\n");
}

// What the system's resolver (getaddrinfo) answers on the same settings, at
// the same moment, is what a lookup must answer: the same addresses, within
// the caller's bound whenever getaddrinfo answers within it; no such name
// where it finds none; a failure where it fails, the name server's refusal
// told apart from its silence. The name server on 127.0.0.1 serves the row's
// zone over TCP and, unless the row says otherwise, UDP; a second one on
// 127.0.0.2 its own; nothing runs on 127.0.0.3.
TEST(ResolveTest, AnswersAsTheSystemsResolverDoes) {
    using Zone = std::vector<std::string>;
    const Zone silent{"*=SILENT"};
    const struct Row {
        const char* what;
        const char* resolvConf;
        const char* nsswitch;
        const char* hosts;
        Zone zone;
        Zone second;  // of 127.0.0.2; empty: no server there
        const char* name;
        LookupResult failure;  // where getaddrinfo fails for want of a server
        bool numeric;          // no query may go out
        Udp udp = Udp::Served;  // of the row's zone server
        // Where set, the row's zone server is on fe80::53 of a link of this
        // name instead of on 127.0.0.1.
        const char* link = nullptr;
        // Where set, what getaddrinfo must answer for the row to show anything.
        const char* system = nullptr;
        // Where c-ares is known to answer otherwise: why, and what it answers.
        const char* differs = nullptr;
    } rows[] = {
        {"timeout:1 attempts:1, first server silent", "options timeout:1 attempts:1\nnameserver 127.0.0.2\nnameserver 127.0.0.1\n",
         "hosts: files dns\n", "", {"*=10.0.0.1"}, silent, "dev.site.test", LookupResult::Found, false},
        {"timeout:2 attempts:1, first server silent", "options timeout:2 attempts:1\nnameserver 127.0.0.2\nnameserver 127.0.0.1\n",
         "hosts: files dns\n", "", {"*=10.0.0.1"}, silent, "dev.site.test", LookupResult::Found, false},
        {"dns files, name server SERVFAIL", "nameserver 127.0.0.1\n", "hosts: dns files\n", "10.1.1.1 dev.site.test\n",
         {"*=SERVFAIL"}, {}, "dev.site.test", LookupResult::Found, false},
        {"dns files, name server REFUSED", "nameserver 127.0.0.1\n", "hosts: dns files\n", "10.1.1.1 dev.site.test\n",
         {"*=REFUSED"}, {}, "dev.site.test", LookupResult::Found, false},
        {"dns files, no name server running", "nameserver 127.0.0.3\n", "hosts: dns files\n", "10.1.1.1 dev.site.test\n",
         {}, {}, "dev.site.test", LookupResult::Found, false},
        {"dns files, name server silent, timeout:1 attempts:1", "options timeout:1 attempts:1\nnameserver 127.0.0.2\n",
         "hosts: dns files\n", "10.1.1.1 dev.site.test\n", {}, silent, "dev.site.test", LookupResult::Found, false},
        {"dns files, no such name in DNS", "nameserver 127.0.0.1\n", "hosts: dns files\n", "10.1.1.1 dev.site.test\n",
         {"*=NX"}, {}, "dev.site.test", LookupResult::Found, false},
        {"dns only, hosts file not asked", "nameserver 127.0.0.1\n", "hosts: dns\n", "10.1.1.1 dev.site.test\n",
         {"*=SERVFAIL"}, {}, "dev.site.test", LookupResult::Refused, false},
        {"files dns, SERVFAIL", "nameserver 127.0.0.1\n", "hosts: files dns\n", "", {"*=SERVFAIL"}, {},
         "dev.site.test", LookupResult::Refused, false},
        {"files dns, REFUSED", "nameserver 127.0.0.1\n", "hosts: files dns\n", "", {"*=REFUSED"}, {},
         "dev.site.test", LookupResult::Refused, false},
        {"files dns, no name server running", "nameserver 127.0.0.3\n", "hosts: files dns\n", "", {}, {},
         "dev.site.test", LookupResult::Refused, false},
        {"files dns, silent, timeout:1 attempts:1", "options timeout:1 attempts:1\nnameserver 127.0.0.2\n",
         "hosts: files dns\n", "", {}, silent, "dev.site.test", LookupResult::TimedOut, false},
        {"search list past a SERVFAIL", "search a.test b.test\nnameserver 127.0.0.1\n", "hosts: files dns\n", "",
         {"dev.a.test=SERVFAIL", "dev.b.test=10.0.0.7"}, {}, "dev", LookupResult::Refused, false, Udp::Served,
         nullptr, nullptr, "c-ares 1.18 ends the search list at a name server's SERVFAIL"},
        {"search ., a one-label name", "search .\nnameserver 127.0.0.1\n", "hosts: files dns\n", "",
         {"fw01=10.0.0.21"}, {}, "fw01", LookupResult::Refused, false, Udp::Served, nullptr, "10.0.0.21"},
        {"search corp.test ., a one-label name", "search corp.test .\nnameserver 127.0.0.1\n", "hosts: files dns\n",
         "", {"fw01=10.0.0.22"}, {}, "fw01", LookupResult::Refused, false, Udp::Served, nullptr, "10.0.0.22"},
        {"use-vc, the server's UDP closed", "options use-vc\nnameserver 127.0.0.1\n", "hosts: files dns\n", "",
         {"dev.site.test=10.0.0.31"}, {}, "dev.site.test", LookupResult::Refused, false, Udp::Closed, nullptr,
         "10.0.0.31"},
        {"use-vc, the server's UDP unanswered", "options use-vc\nnameserver 127.0.0.1\n", "hosts: files dns\n", "",
         {"dev.site.test=10.0.0.31"}, {}, "dev.site.test", LookupResult::TimedOut, false, Udp::Dropped, nullptr,
         "10.0.0.31"},
        {"IPv6 link-local name server", "nameserver fe80::53%ns6\n", "hosts: files dns\n", "",
         {"dev.site.test=10.0.0.41"}, {}, "dev.site.test", LookupResult::Refused, false, Udp::Served, "ns6",
         "10.0.0.41"},
        {"search list, ndots:2", "search corp.test\noptions ndots:2\nnameserver 127.0.0.1\n", "hosts: files dns\n", "",
         {"dev.x.corp.test=10.0.0.11", "dev.x=10.0.0.12"}, {}, "dev.x", LookupResult::Found, false},
        {"every address of a name server's answer", "nameserver 127.0.0.1\n", "hosts: files dns\n", "",
         {"rr.site.test=10.0.0.1,10.0.0.2,10.0.0.3"}, {}, "rr.site.test", LookupResult::Found, false},
        {"every line of the hosts file", "nameserver 127.0.0.1\n", "hosts: files dns\n",
         "10.1.1.1 two.site.test\n10.1.1.2 two.site.test\n", {"*=10.0.0.1"}, {}, "two.site.test", LookupResult::Found, false},
        {"an alias of the hosts file", "nameserver 127.0.0.1\n", "hosts: files dns\n",
         "10.1.1.5 main.site.test alias.site.test\n", {"*=NX"}, {}, "alias.site.test", LookupResult::Found, false},
        {"an alias of DNS", "nameserver 127.0.0.1\n", "hosts: files dns\n", "",
         {"www.site.test=CNAME:web.site.test", "web.site.test=10.0.0.9"}, {}, "www.site.test", LookupResult::Found, false},
        {"case, hosts file", "nameserver 127.0.0.1\n", "hosts: files dns\n", "10.1.1.1 dev.site.test\n", {"*=NX"}, {},
         "Dev.SITE.test", LookupResult::Found, false},
        {"case, DNS", "nameserver 127.0.0.1\n", "hosts: files dns\n", "", {"dev.site.test=10.0.0.4"}, {},
         "DEV.Site.Test", LookupResult::Found, false},
        {"trailing dot, DNS", "search a.test\nnameserver 127.0.0.1\n", "hosts: files dns\n", "",
         {"dev.site.test=10.0.0.4", "dev.site.test.a.test=10.0.0.5"}, {}, "dev.site.test.", LookupResult::Found, false},
        {"trailing dot, hosts file", "nameserver 127.0.0.1\n", "hosts: files dns\n", "10.1.1.1 dev.site.test\n",
         {"*=NX"}, {}, "dev.site.test.", LookupResult::Found, false},
        {"localhost", "nameserver 127.0.0.1\n", "hosts: files dns\n", "127.0.0.1 localhost\n", {"*=10.0.0.1"}, {},
         "localhost", LookupResult::Found, false},
        {"no such name", "nameserver 127.0.0.1\n", "hosts: files dns\n", "", {"*=NX"}, {}, "nothing.site.test",
         LookupResult::Found, false},
        {"numeric, leading zeros are octal", "nameserver 127.0.0.1\n", "hosts: files dns\n", "", {"*=10.0.0.1"}, {},
         "192.168.001.010", LookupResult::Found, true},
        {"numeric, two parts", "nameserver 127.0.0.1\n", "hosts: files dns\n", "", {"*=10.0.0.1"}, {}, "127.1",
         LookupResult::Found, true},
        {"numeric, hexadecimal", "nameserver 127.0.0.1\n", "hosts: files dns\n", "", {"*=10.0.0.1"}, {},
         "0x7f.0.0.1", LookupResult::Found, true},
        {"numeric, one number", "nameserver 127.0.0.1\n", "hosts: files dns\n", "", {"*=10.0.0.1"}, {},
         "2130706433", LookupResult::Found, true},
        {"numeric, IPv6", "nameserver 127.0.0.1\n", "hosts: files dns\n", "", {"*=10.0.0.1"}, {}, "::1",
         LookupResult::Found, true},
    };
    constexpr int kBoundMs = 3000;
    constexpr long kSlackMs = 300;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        privatenames::InNamespaces(
            [&] {
                // resolv.conf is the namespace's own copy already.
                FILE* resolv = std::fopen("/etc/resolv.conf", "w");
                ASSERT_NE(resolv, nullptr);
                std::fputs(row.resolvConf, resolv);
                std::fclose(resolv);
                const std::string bound = privatenames::BindText("/etc/nsswitch.conf", row.nsswitch);
                ASSERT_TRUE(bound.empty()) << bound;
                const std::string queries = "/tmp/ostiv-queries-" + std::to_string(getpid());
                std::remove(queries.c_str());
                std::vector<std::unique_ptr<ZoneServer>> servers;
                std::string zoneAt = "127.0.0.1";
                if (row.link != nullptr) {
                    // A veth pair, as dummy links are not built into every kernel;
                    // nodad: usable at once, not after duplicate address detection.
                    const std::string link(row.link);
                    const std::string made = "ip link add " + link + " type veth peer name " + link +
                                             "-peer && ip link set " + link + "-peer up && ip link set " + link +
                                             " up && ip address add fe80::53/64 dev " + link + " nodad";
                    ASSERT_EQ(std::system(made.c_str()), 0) << made;
                    zoneAt = "fe80::53%" + link;
                }
                if (!row.zone.empty())
                    servers.push_back(std::make_unique<ZoneServer>(zoneAt.c_str(), row.zone, queries, row.udp));
                if (!row.second.empty())
                    servers.push_back(std::make_unique<ZoneServer>("127.0.0.2", row.second, queries));
                for (const auto& server : servers) ASSERT_TRUE(server->Running());
                auto queried = [&] {
                    struct stat st {};
                    return stat(queries.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0L;
                };

                addrinfo hints{};
                hints.ai_family = AF_INET;
                hints.ai_socktype = SOCK_STREAM;
                addrinfo* list = nullptr;
                auto start = Clock::now();
                const int error = getaddrinfo(row.name, nullptr, &hints, &list);
                const long systemMs = MsSince(start);
                std::set<std::uint32_t> expected;
                for (const addrinfo* a = list; a != nullptr; a = a->ai_next)
                    expected.insert(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
                if (list != nullptr) freeaddrinfo(list);

                const long queriedBefore = queried();
                std::vector<std::uint32_t> addresses;
                start = Clock::now();
                const LookupResult result = LookupIPv4(row.name, kBoundMs, &addresses);
                const long ownMs = MsSince(start);
                const std::set<std::uint32_t> found(addresses.begin(), addresses.end());
                EXPECT_EQ(found.size(), addresses.size()) << "each address once";

                auto text = [](const std::set<std::uint32_t>& set) {
                    std::string out;
                    for (const std::uint32_t a : set) {
                        char dotted[INET_ADDRSTRLEN];
                        out += std::string(out.empty() ? "" : ",") + inet_ntop(AF_INET, &a, dotted, sizeof dotted);
                    }
                    return out;
                };
                std::printf("%-48s getaddrinfo: %-26s %5ld ms | now: %-26s %5ld ms\n", row.what,
                            error == 0 ? text(expected).c_str() : gai_strerror(error), systemMs,
                            result == LookupResult::Found ? text(found).c_str() : LookupFailureText(result), ownMs);
                if (row.numeric) {
                    EXPECT_EQ(queried(), queriedBefore) << "a numeric address was sent to the name server";
                }
                if (row.system != nullptr) {
                    EXPECT_EQ(error == 0 ? text(expected) : gai_strerror(error), row.system) << "the row's fixture";
                }
                if (row.differs != nullptr) {
                    std::printf("%-48s (known: %s)\n", "", row.differs);
                    EXPECT_EQ(result, row.failure) << LookupFailureText(result);
                } else if (error == 0 && systemMs <= kBoundMs) {
                    EXPECT_EQ(result, LookupResult::Found) << LookupFailureText(result);
                    EXPECT_EQ(found, expected);
                    EXPECT_LE(ownMs, systemMs + kSlackMs);
                } else if (error == 0) {
                    EXPECT_TRUE(result == LookupResult::TimedOut || found == expected) << LookupFailureText(result);
                } else if (error == EAI_NONAME || error == EAI_NODATA || error == EAI_ADDRFAMILY) {
                    EXPECT_EQ(result, LookupResult::NotFound) << LookupFailureText(result);
                } else {
                    EXPECT_EQ(result, row.failure) << gai_strerror(error) << " / " << LookupFailureText(result);
                }
                EXPECT_LE(ownMs, kBoundMs + 150);
                std::remove(queries.c_str());
            },
            *row.hosts ? row.hosts : "127.0.0.1 localhost\n");
    }
}

// With no descriptor to spare, a lookup says that none could be made, where
// getaddrinfo fails too: not that the name is unknown or the server silent,
// for a name of the hosts file as for one of DNS.
TEST(ResolveTest, WithNoDescriptorToSpareNoLookupCanBeMade) {
    privatenames::InNamespaces(
        [] {
            ZoneServer server("127.0.0.1", {"*=10.0.0.1"});
            ASSERT_TRUE(server.Running());
            const char* const names[] = {"dev.site.test", "dns.site.test"};
            // What is set up once for good belongs to the base.
            for (const char* name : names) ASSERT_TRUE(ResolveIPv4(name, 3000, nullptr)) << name;
            LookupResult results[2] = {};
            int systemErrors[2] = {};
            bool full = false;
            {
                DescriptorsExhausted exhausted;
                full = exhausted.Full();
                for (int i = 0; i < 2 && full; ++i) {
                    addrinfo hints{};
                    hints.ai_family = AF_INET;
                    addrinfo* list = nullptr;
                    systemErrors[i] = getaddrinfo(names[i], nullptr, &hints, &list);
                    if (list != nullptr) freeaddrinfo(list);
                    results[i] = LookupIPv4(names[i], 3000, nullptr);
                }
            }
            ASSERT_TRUE(full) << "the descriptors could not all be taken";
            for (int i = 0; i < 2; ++i) {
                SCOPED_TRACE(names[i]);
                EXPECT_NE(systemErrors[i], 0);
                EXPECT_EQ(results[i], LookupResult::Failed) << LookupFailureText(results[i]);
            }
            EXPECT_STREQ(LookupFailureText(LookupResult::Failed), "no lookup could be made");
            // And all is well again once descriptors are to be had.
            for (const char* name : names) EXPECT_TRUE(ResolveIPv4(name, 3000, nullptr)) << name;
        },
        "127.0.0.1 localhost\n10.1.1.1 dev.site.test\n");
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
        bool requests;  // of the HTTP client
    } cases[] = {
        {"lookups one after another", 12, false, lookup, false},
        {"lookups at once", 16, true, lookup, false},
        {"requests one after another", 10, false, request, true},
        {"requests at once", 16, true, request, true},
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
            // Requests at once leave the multi handles the process keeps.
            const bool keeps = c.atOnce && c.requests;
            EXPECT_LE(after.descriptors, before.descriptors + (keeps ? CHttpClient::KeptDescriptors : 0));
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
                EXPECT_TRUE(ResolveIPv4("router.site.test", 5000, &address));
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
                EXPECT_TRUE(ResolveIPv4("both.site.test", 5000, &address));
                EXPECT_EQ(address, ParseIPv4(c.address));
            },
            "127.0.0.1 localhost\n127.0.0.2 both.site.test\n");
    }
}

// A change of the settings counts at the next lookup, though the settings of
// the last one are kept between lookups: resolv.conf rewritten in place (as
// an editor or a network manager does), nsswitch.conf replaced, and the
// variable that overrides the search list.
TEST(ResolveTest, AChangeOfTheSettingsCountsAtTheNextLookup) {
    privatenames::InNamespaces(
        [] {
            ZoneServer first("127.0.0.1", {"dev.site.test=10.0.0.1", "dev.a.test=10.0.0.3"});
            ZoneServer second("127.0.0.2", {"dev.site.test=10.0.0.2"});
            ASSERT_TRUE(first.Running());
            ASSERT_TRUE(second.Running());
            auto writeResolvConf = [](const char* text) {
                FILE* f = std::fopen("/etc/resolv.conf", "w");
                ASSERT_NE(f, nullptr);
                std::fputs(text, f);
                std::fclose(f);
            };
            const struct {
                const char* what;
                std::function<void()> change;
                const char* name;
                const char* address;
            } steps[] = {
                {"as set up", [&] { writeResolvConf("nameserver 127.0.0.1\n"); }, "dev.site.test", "10.0.0.1"},
                {"resolv.conf rewritten", [&] { writeResolvConf("# moved\nnameserver 127.0.0.2\n"); },
                 "dev.site.test", "10.0.0.2"},
                {"nsswitch.conf replaced",
                 [] {
                     ASSERT_EQ(umount("/etc/nsswitch.conf"), 0);
                     ASSERT_EQ(privatenames::BindText("/etc/nsswitch.conf", "hosts: files dns\n"), "");
                 },
                 "dev.site.test", "10.1.1.1"},
                {"LOCALDOMAIN set",
                 [&] {
                     writeResolvConf("nameserver 127.0.0.1\n");
                     setenv("LOCALDOMAIN", "a.test", 1);
                 },
                 "dev", "10.0.0.3"},
            };
            ASSERT_EQ(privatenames::BindText("/etc/nsswitch.conf", "hosts: dns files\n"), "");
            for (const auto& step : steps) {
                SCOPED_TRACE(step.what);
                // Files are stamped by a coarse clock: a change within the
                // same tick is one that glibc would not see either.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                step.change();
                for (int i = 0; i < 2; ++i) {
                    std::uint32_t address = 0;
                    EXPECT_TRUE(ResolveIPv4(step.name, 3000, &address));
                    EXPECT_EQ(address, ParseIPv4(step.address));
                }
            }
            unsetenv("LOCALDOMAIN");
        },
        "127.0.0.1 localhost\n10.1.1.1 dev.site.test\n");
}

// No caller waits on another's reading of a file: while 32 callers look up
// names at the end of a hosts file of 100,000 lines, sockets open at once, and
// a lookup held by the name server ends at its cancel.
TEST(ResolveTest, ReadingsOfABigHostsFileHoldUpNoOtherCaller) {
    std::string hosts = "127.0.0.1 localhost\n";
    for (int i = 0; i < 100000; ++i)
        hosts += "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " fill" + std::to_string(i) +
                 ".site.test\n";
    hosts += "10.1.1.1 dev.site.test\n";
    privatenames::InNamespaces(
        [] {
            ZoneServer server("127.0.0.1", {std::string("stuck.test=SILENT")});
            ASSERT_TRUE(server.Running());
            // The name server first: it answers NX at once but for the held name.
            ASSERT_EQ(privatenames::BindText("/etc/nsswitch.conf", "hosts: dns files\n"), "");
            std::atomic<bool> stop{false};
            std::atomic<int> found{0}, failed{0};
            std::vector<std::thread> readers;
            for (int i = 0; i < 32; ++i)
                readers.emplace_back([&] {
                    while (!stop.load()) {
                        std::uint32_t address = 0;
                        if (ResolveIPv4("dev.site.test", 3000, &address) && address == ParseIPv4("10.1.1.1"))
                            ++found;
                        else
                            ++failed;
                    }
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            long slowestOpening = 0;
            for (int i = 0; i < 20; ++i) {
                const auto start = Clock::now();
                const int sock = OpenSpareSocket(AF_INET, SOCK_DGRAM, 0);
                slowestOpening = std::max(slowestOpening, MsSince(start));
                EXPECT_GE(sock, 0);
                if (sock >= 0) close(sock);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::atomic<bool> cancel{false};
            std::thread canceller([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                cancel = true;
            });
            const auto start = Clock::now();
            const LookupResult held = LookupIPv4("stuck.test", 10000, nullptr, &cancel);
            const long heldMs = MsSince(start);
            canceller.join();
            stop = true;
            for (std::thread& t : readers) t.join();

            EXPECT_LT(slowestOpening, 200);
            EXPECT_EQ(held, LookupResult::Cancelled) << LookupFailureText(held);
            EXPECT_LT(heldMs, 600);
            EXPECT_GT(found.load(), 32);
            EXPECT_EQ(failed.load(), 0);
        },
        hosts);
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

// A name with two addresses whose first is down is reached at its second, as
// a plain libcurl transfer given the same two addresses reaches it: at once
// when the first refuses, within the connect bound of 3 s when it stays silent.
TEST(ResolveTest, AnHttpRequestMovesOnToTheNextAddressOfItsName) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "first address silent" : "first address refuses");
        WithHangingNameServer(
            [&](NameServer&) {
                HttpPeer peer([](const PeerRequest&) { return PeerResponse{200, {}, "here"}; });
                ASSERT_TRUE(peer.Start());
                std::optional<DeafAddress> deaf;
                if (silent) {
                    deaf.emplace("127.0.0.3", peer.Port());
                    ASSERT_TRUE(deaf->Ready());
                }
                const std::string url = "http://multi.site.test:" + std::to_string(peer.Port()) + "/";
                CURL* plain = curl_easy_init();
                ASSERT_NE(plain, nullptr);
                curl_easy_setopt(plain, CURLOPT_URL, url.c_str());
                const std::string both = "multi.site.test:" + std::to_string(peer.Port()) + ":127.0.0.3,127.0.0.1";
                curl_slist* addresses = curl_slist_append(nullptr, both.c_str());
                curl_easy_setopt(plain, CURLOPT_RESOLVE, addresses);
                curl_easy_setopt(plain, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
                curl_easy_setopt(plain, CURLOPT_NOSIGNAL, 1L);
                curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) {
                    return size * count;
                });
                auto start = Clock::now();
                const CURLcode plainResult = curl_easy_perform(plain);
                const long plainMs = MsSince(start);
                curl_easy_cleanup(plain);
                curl_slist_free_all(addresses);

                CHttpClient http("ostiv");
                char address[256];
                std::snprintf(address, sizeof address, "multi.site.test:%u", peer.Port());
                ASSERT_TRUE(http.SetServer(address));
                std::string reply;
                start = Clock::now();
                const bool ok = http.Get("/", std::string(), reply);
                const long ownMs = MsSince(start);
                std::printf("libcurl alone: %s in %ld ms; the client: %s in %ld ms\n", curl_easy_strerror(plainResult),
                            plainMs, ok ? "reached" : http.Failure().c_str(), ownMs);
                EXPECT_EQ(plainResult, CURLE_OK);
                EXPECT_TRUE(ok) << http.Failure();
                EXPECT_EQ(reply, "here");
                EXPECT_LT(ownMs, silent ? 3000 : 500);
                EXPECT_LE(ownMs, plainMs + 200);
            },
            "127.0.0.1 localhost\n127.0.0.3 multi.site.test\n127.0.0.1 multi.site.test\n");
    }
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
