// The HTTP client against a real server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "core/http.h"
#include "tests/support/bounds.h"
#include "tests/support/silent_listener.h"
#include "tools/http_peer.h"

namespace {

// Exercises CHttpClient over loopback sockets: address parsing, request format, what counts as a
// reply, time limits, cancelling and cookies. A test that needs answers builds a Peer, which
// records each request in its log and then returns the response made by the test's own lambda.
// Connect points a client at that Peer; the test then sends a request and judges the return value,
// the reply string and sometimes the log. Replies are often preset to a marker such as "x", so a
// failed request can be seen to leave them alone. Tests that use threads join them before reading
// what the threads wrote.
struct Peer {
    // Must stay declared before the server: members are destroyed in reverse order, so the log
    // outlives the server whose handler writes to it.
    PeerLog log;
    HttpPeer server;
    explicit Peer(HttpPeer::Handler h)
        : server([this, h](const PeerRequest& r) {
              log.Add(r);
              return h(r);
          }) {
        // A fatal ASSERT returns from its function and cannot be used in a constructor, so a
        // failed start is recorded here and the test goes on.
        EXPECT_TRUE(server.Start());
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(server.Port()); }
};

// SetServer rewrites the text it is given, hence the writable local copy. A failed ASSERT leaves
// only this helper, not the test that called it.
void Connect(CHttpClient& http, const Peer& peer) {
    char text[256];
    snprintf(text, sizeof text, "%s", peer.Address().c_str());
    ASSERT_TRUE(http.SetServer(text));
}

TEST(HttpClient, SetServerRewritesToHostAndPort) {
    const struct {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {
        {"10.0.0.1", true, "10.0.0.1:80"},
        {"10.0.0.1:8080", true, "10.0.0.1:8080"},
        {"fw.example.com", true, "fw.example.com:80"},
        {"http://10.0.0.2:81/cgi-bin/x?y=1", true, "10.0.0.2:81"},
        {"http://10.0.0.3", true, "10.0.0.3:80"},
        {"", false, ""},
        {"fw.example.com:8080", true, "fw.example.com:8080"},
        {"https://10.0.0.4:443", false, "https://10.0.0.4:443"},
        {"ftp://10.0.0.5", false, "ftp://10.0.0.5"},
    };
    for (const auto& c : cases) {
        CHttpClient http("ostiv");
        char text[256];
        snprintf(text, sizeof text, "%s", c.in);
        EXPECT_EQ(http.SetServer(text), c.ok) << c.in;
        EXPECT_STREQ(text, c.out) << c.in;
    }
}

TEST(HttpClient, SendsHttp10WithAgentAndNoContentType) {
    Peer peer([](const PeerRequest&) { return PeerResponse{200, {}, "ok"}; });
    CHttpClient http("ostiv");
    Connect(http, peer);
    std::string reply;
    ASSERT_TRUE(http.Post("/cgi-bin/fwlogin.cgi", "a=1&b=2", reply));
    EXPECT_EQ(reply, "ok");
    // at() throws on an empty log, so a request that was never recorded fails the test instead of
    // reading out of range.
    auto r = peer.log.All().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.version, "HTTP/1.0");
    EXPECT_EQ(r.target, "/cgi-bin/fwlogin.cgi");
    EXPECT_EQ(r.Header("user-agent"), "ostiv");
    // The body looks like a form, yet no content type is expected to go out with it.
    EXPECT_EQ(r.Header("content-type"), "");
    EXPECT_EQ(r.body, "a=1&b=2");
}

TEST(HttpClient, OnlyStatus200IsAReply) {
    Peer peer([](const PeerRequest& r) {
        if (r.Path() == "/missing") return PeerResponse{404, {}, "not here"};
        if (r.Path() == "/empty") return PeerResponse{200, {}, ""};
        if (r.Path() == "/moved") return PeerResponse{302, {"Location: /empty"}, ""};
        return PeerResponse{500, {}, "error"};
    });
    CHttpClient http("ostiv");
    Connect(http, peer);
    // The marker shows that a 404 or 500 leaves the caller's string untouched, although both
    // answers carry a body.
    std::string reply = "before";
    EXPECT_FALSE(http.Get("/missing", "", reply));
    EXPECT_EQ(reply, "before");
    EXPECT_FALSE(http.Get("/broken", "", reply));
    EXPECT_EQ(reply, "before");
    // Success is judged by the status, not by the body: an empty 200 returns true and overwrites
    // the marker with "".
    EXPECT_TRUE(http.Get("/empty", "", reply));
    EXPECT_EQ(reply, "");
    // Set again so that the empty string expected below must come from the redirected request, not
    // from the one before.
    reply = "before";
    EXPECT_TRUE(http.Get("/moved", "", reply));  // redirect followed
    EXPECT_EQ(reply, "");
}

TEST(HttpClient, UnreachableServerFails) {
    uint16_t port;
    {
        // Starting a peer and letting it go out of scope yields a port on which it no longer
        // listens. The port has to be read before the block ends.
        HttpPeer gone([](const PeerRequest&) { return PeerResponse{}; });
        ASSERT_TRUE(gone.Start());
        port = gone.Port();
    }
    CHttpClient http("ostiv");
    char text[256];
    snprintf(text, sizeof text, "127.0.0.1:%u", port);
    // Accepting the address involves no contact with the server, so the failure has to come from
    // Get.
    ASSERT_TRUE(http.SetServer(text));
    std::string reply = "x";
    EXPECT_FALSE(http.Get("/", "", reply));
    EXPECT_EQ(reply, "x");
}

void Connect(CHttpClient& http, const std::string& address) {
    char text[256];
    snprintf(text, sizeof text, "%s", address.c_str());
    ASSERT_TRUE(http.SetServer(text));
}

// Each step that makes no progress for 3000 ms ends the request, whatever is
// being sent: a small form, a body too large for the socket buffers, or nothing.
TEST(HttpClient, ServerThatStopsAnsweringFailsAfterThreeSeconds) {
    SilentListener silent;
    Peer late([](const PeerRequest&) {
        PeerResponse res{200, {}, "late"};
        // Twice the 3000 ms limit, so this answer comes well after the client should have given
        // up.
        res.delayMs = 6000;
        return res;
    });
    const struct {
        const char* verb;
        size_t bodySize;
        bool silentServer;  // else the server reads the request and then waits
    } cases[] = {
        {"GET", 0, true},
        {"POST", 60, true},
        {"POST", 4u << 20, true},
        {"GET", 0, false},
        {"POST", 60, false},
    };
    // Side by side, each on a client of its own.
    struct Outcome {
        // The defaults are values the checks reject: ok must become false and took must reach 2900
        // ms, so a run that stored nothing fails.
        bool ok = true;
        std::string reply = "x";
        std::chrono::steady_clock::duration took{};
    };
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<Outcome> outcomes(std::size(cases));
    std::vector<std::thread> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is shared by reference and outlives the joins.
        runs.emplace_back([&, i] {
            const auto& c = cases[i];
            CHttpClient http("ostiv");
            char text[256];
            snprintf(text, sizeof text, "%s", (c.silentServer ? silent.Address() : late.Address()).c_str());
            http.SetServer(text);
            auto start = std::chrono::steady_clock::now();
            outcomes[i].ok = http.Request("/cgi-bin/fwlogin.cgi", c.verb, std::string(c.bodySize, 'p'), outcomes[i].reply);
            outcomes[i].took = std::chrono::steady_clock::now() - start;
        });
    }
    for (std::thread& t : runs) t.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.verb) + " " + std::to_string(c.bodySize) + (c.silentServer ? " silent" : " late"));
        EXPECT_FALSE(outcomes[i].ok);
        // The lower limit leaves 100 ms of tolerance below the 3000 ms step. The upper one stays
        // under the late server's 6000 ms, so a request that merely waited for its answer would
        // fail.
        EXPECT_GE(outcomes[i].took, std::chrono::milliseconds(2900));
        EXPECT_LT(outcomes[i].took, std::chrono::milliseconds(4500));
        EXPECT_EQ(outcomes[i].reply, "x");
    }
}

// A body that keeps arriving, if slowly, is no time-out.
TEST(HttpClient, SlowButSteadyBodyIsReadToTheEnd) {
    Peer peer([](const PeerRequest&) {
        // Four pieces of 4096 bytes have three gaps between them, 3 x 1500 ms = 4.5 s: longer than
        // the 3 s step limit in all, but no single gap reaches it.
        PeerResponse res{200, {}, std::string(4096 * 4, 's')};
        res.pieceDelayMs = 1500;  // 4.5 s in all, never 3 s without a byte
        return res;
    });
    CHttpClient http("ostiv");
    Connect(http, peer);
    std::string reply;
    EXPECT_TRUE(http.Get("/", "", reply));
    EXPECT_EQ(reply.size(), 4096u * 4);
}

// A peer that keeps a request alive, never 3000 ms without progress (a body
// byte, a header line or a redirect at a time), cannot hold it past its bound
// in all; a page that is slow but fits in the bound arrives whole. Bounds at
// 30%: 30 s is 9 s. Cut after status 200, the part of the body read is the reply.
TEST(HttpClient, EveryRequestEndsWithinItsBoundInAll) {
    using namespace std::chrono_literals;
    ScaledRequestLimits scaled(30);
    const auto bound = 9000ms;
    const std::string trickled = "trickled body";
    Peer peer([&](const PeerRequest& r) {
        PeerResponse res{200, {}, trickled};
        if (r.Path() == "/body") {
            res.pieceSize = 1;
            // Each gap is below 3000 ms, so only the overall bound can end this. The 13 bytes
            // would need 12 gaps, 30 s; by 9 s about four have arrived.
            res.pieceDelayMs = 2500;
        } else if (r.Path() == "/head") {
            // A header line about every 2 s (a line counts once it is whole).
            res.headers.assign(40, "X-Pad: 0123456789");
            res.headInPieces = true;
            // A header line is 17 characters plus its line end, 19 bytes, so ten bytes a second
            // complete one in about 1.9 s. Forty lines would take some 76 s, far past the bound.
            res.pieceSize = 10;
            res.pieceDelayMs = 1000;
        } else if (r.Path() == "/hop") {
            res = PeerResponse{302, {"Location: /hop"}, ""};
            res.delayMs = 2500;  // eleven hops would take 27.5 s
        } else {
            res.body = std::string(4096 * 5, 's');
            res.pieceDelayMs = 1200;  // 4.8 s in all
        }
        return res;
    });
    // Being cut does not decide the result: /body and /head had received status 200 and succeed,
    // while /hop had only ever seen 302 and fails.
    const struct {
        const char* path;
        bool ok;
        bool cut;  // ended by the bound
    } cases[] = {
        {"/body", true, true},
        {"/head", true, true},
        {"/hop", false, true},
        {"/steady", true, false},
    };
    struct Outcome {
        bool ok = false;
        std::string reply = "x";
        std::chrono::steady_clock::duration took{};
    };
    std::vector<Outcome> outcomes(std::size(cases));
    {
        // Stops the server if the requests are still running at 20 s, well past the 12 s allowed
        // below, so that the joins do not hang on it. The joins sit in the same block to stay
        // under its guard.
        Watchdog watchdog(20s, [&] { peer.server.Stop(); });
        std::vector<std::thread> runs;
        for (size_t i = 0; i < std::size(cases); ++i) {
            runs.emplace_back([&, i] {
                CHttpClient http("ostiv");
                Connect(http, peer);
                auto start = std::chrono::steady_clock::now();
                outcomes[i].ok = http.Get(cases[i].path, "", outcomes[i].reply);
                outcomes[i].took = std::chrono::steady_clock::now() - start;
            });
        }
        for (std::thread& t : runs) t.join();
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(c.path);
        EXPECT_EQ(o.ok, c.ok);
        if (c.cut) {
            EXPECT_GE(o.took, bound - 50ms);
            EXPECT_LT(o.took, bound + 3s);
        } else {
            EXPECT_LT(o.took, bound);
        }
        if (!c.ok) {
            EXPECT_EQ(o.reply, "x");
        } else if (c.cut) {
            // How much arrives depends on timing, so any proper prefix is accepted. Only /body
            // must have some bytes; /head is cut before its body begins, and an empty reply
            // passes.
            EXPECT_LT(o.reply.size(), trickled.size());
            EXPECT_EQ(o.reply, trickled.substr(0, o.reply.size()));
            if (std::string(c.path) == "/body") {
                EXPECT_GT(o.reply.size(), 0u);
            }
        } else {
            EXPECT_EQ(o.reply, std::string(4096 * 5, 's'));
        }
    }
}

// Cancel from another thread ends a request that waits on a hanging server at
// once, in each step: before the reply, and in the middle of the body.
TEST(HttpClient, CancelEndsAWaitingRequestAtOnce) {
    SilentListener silent;
    Peer stalling([](const PeerRequest&) {
        PeerResponse res{200, {}, std::string(4096 * 3, 'b')};
        res.pieceDelayMs = 10000;
        return res;
    });
    const struct {
        std::string address;
        const char* verb;
        bool reply;  // status 200 had arrived: what was read counts
    } cases[] = {
        {silent.Address(), "POST", false},
        {silent.Address(), "GET", false},
        {stalling.Address(), "GET", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " " + c.verb);
        // A new client for each case, because a cancelled one refuses later requests.
        CHttpClient http("ostiv");
        Connect(http, c.address);
        std::chrono::steady_clock::time_point cancelled;
        std::thread canceller([&] {
            // Gives the request time to reach its wait, so that the cancel interrupts it and does
            // not come before it.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // Taken before Cancel, so the measured delay includes the call itself. The main thread
            // reads it only after the join.
            cancelled = std::chrono::steady_clock::now();
            http.Cancel();
        });
        std::string reply = "x";
        bool ok = http.Request("/", c.verb, "param=1", reply);
        // Taken before the join, so that waiting for the canceller does not count as request time.
        auto ended = std::chrono::steady_clock::now();
        canceller.join();
        EXPECT_EQ(ok, c.reply);
        EXPECT_LT(ended - cancelled, std::chrono::milliseconds(250));
        if (c.reply) {
            EXPECT_GT(reply.size(), 0u);
            // The first piece is 4096 bytes and the next is 10 s away. A reply of 1000 or 4096
            // bytes passes; one of 8192 would be compared with 4096 and fail.
            EXPECT_EQ(reply, std::string(std::min<size_t>(reply.size(), 4096), 'b'));
        } else {
            EXPECT_EQ(reply, "x");
        }
    }
}

TEST(HttpClient, BodyCutShortIsStillAReply) {
    std::string body(20000, 'b');
    Peer peer([&](const PeerRequest&) {
        PeerResponse res{200, {}, body};
        // The body stops at 9000 of 20000 bytes. With status 200 already received, the request
        // still succeeds and returns exactly those bytes.
        res.cutAt = 9000;
        return res;
    });
    CHttpClient http("ostiv");
    Connect(http, peer);
    std::string reply;
    ASSERT_TRUE(http.Get("/", "", reply));
    EXPECT_EQ(reply, body.substr(0, 9000));
}

TEST(HttpClient, CancelEndsALongBodyAndRefusesLaterRequests) {
    Peer peer([](const PeerRequest&) {
        // At 20 ms a piece, the cancel after 300 ms falls near the fifteenth of 200 pieces, so the
        // reply should be neither empty nor whole.
        PeerResponse res{200, {}, std::string(4096 * 200, 'x')};
        res.pieceDelayMs = 20;  // about four seconds in all
        return res;
    });
    CHttpClient http("ostiv");
    Connect(http, peer);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        http.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    std::string reply;
    EXPECT_TRUE(http.Get("/", "", reply));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_GT(reply.size(), 0u);
    EXPECT_LT(reply.size(), 4096u * 200);

    std::string later = "kept";
    // The cancel lasts beyond the request it ended: the next one fails, leaves its reply alone and
    // never reaches the server.
    EXPECT_FALSE(http.Get("/", "", later));
    EXPECT_EQ(later, "kept");
    EXPECT_EQ(peer.log.Count(), 1u);  // no traffic after the cancel
}

TEST(HttpClient, OversizedBodyFails) {
    Peer peer([](const PeerRequest&) {
        // One byte over the limit is enough to fail. Unlike a body cut short, an oversized one
        // gives no partial reply, even with status 200.
        return PeerResponse{200, {}, std::string(CHttpClient::MaxBody + 1, 'z')};
    });
    CHttpClient http("ostiv");
    Connect(http, peer);
    std::string reply = "x";
    EXPECT_FALSE(http.Get("/", "", reply));
    EXPECT_EQ(reply, "x");
}

TEST(HttpClient, UpdateCookiesMergesPairsByName) {
    CHttpClient http("ostiv");
    http.UpdateCookies("lang=cn; view=4");
    EXPECT_EQ(http.Cookies(), "lang=cn; view=4");
    // A pair with a known name is taken out of its old place and appended, so lang moves behind
    // view. The path attribute is stored like any other pair.
    http.UpdateCookies("lang=en; path=/");
    EXPECT_EQ(http.Cookies(), "view=4; lang=en; path=/");
    // Text without a name=value pair changes nothing and does not clear what is stored.
    http.UpdateCookies("no pairs here");
    EXPECT_EQ(http.Cookies(), "view=4; lang=en; path=/");
    http.UpdateCookies("View=5");  // names are case-sensitive
    EXPECT_EQ(http.Cookies(), "view=4; lang=en; path=/; View=5");
    // Only the first 255 characters are taken.
    CHttpClient longer("ostiv");
    // "a=" takes two of the 255 characters, which leaves 253 of the 300 for the value.
    longer.UpdateCookies(("a=" + std::string(300, 'v')).c_str());
    EXPECT_EQ(longer.Cookies(), "a=" + std::string(253, 'v'));
}

TEST(HttpClient, CookiesOfAReplyGoBackToTheServer) {
    Peer peer([](const PeerRequest& r) {
        if (r.Path() == "/login") return PeerResponse{200, {"Set-Cookie: SID=abc123; path=/"}, "in"};
        return PeerResponse{200, {}, "page"};
    });
    CHttpClient http("ostiv");
    Connect(http, peer);
    std::string reply;
    ASSERT_TRUE(http.Post("/login", "x=1", reply));
    EXPECT_EQ(http.Cookies(), "SID=abc123; path=/");
    // Has to use the same client as the login, since the cookies are kept in the client object.
    ASSERT_TRUE(http.Get("/status", "", reply));
    auto requests = peer.log.All();
    EXPECT_EQ(requests.at(0).Header("cookie"), "");
    // Looks for the pair inside the header rather than comparing all of it, so other stored text
    // such as the path may go along.
    EXPECT_NE(requests.at(1).Header("cookie").find("SID=abc123"), std::string::npos);
}

}  // namespace
