// Router dialogue: target parsing, telnet option replies, collecting the
// router's output, and line-by-line dialogues against real servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/address.h"
#include "core/settings.h"
#include "core/socket.h"
#include "flowdiv/router_dialogue.h"
#include "router_peers.h"
#include "tests/support/bounds.h"
#include "tests/support/private_names.h"
#include "tests/support/silent_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

TEST(ParseHostPortTest, AddressesPortsAndFailures) {
    struct Case {
        const char* text;
        uint16_t defaultPort;
        bool ok;
        const char* address;  // expected when ok
        uint16_t port;        // host order
    };
    const Case cases[] = {
        {"10.1.1.1", 23, true, "10.1.1.1", 23},
        {"10.1.1.1:2323", 23, true, "10.1.1.1", 2323},
        {" 10.1.1.1 : 8080 ", 80, true, "10.1.1.1", 8080},
        {"10.1.1.1:0", 23, true, "10.1.1.1", 23},
        {"10.1.1.1:x", 23, true, "10.1.1.1", 23},
        {"10.1.1.1:", 80, true, "10.1.1.1", 80},
        {"10.1.1.1:70000", 23, true, "10.1.1.1", 70000 & 0xFFFF},
        {"localhost:2300", 23, true, "127.0.0.1", 2300},  // a name, from the hosts file
        {"", 23, false, nullptr, 0},
        {"   ", 23, false, nullptr, 0},
        {"0.0.0.0", 23, false, nullptr, 0},
        {"255.255.255.255:23", 23, false, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint32_t> addresses;
        uint16_t port = c.defaultPort;
        EXPECT_EQ(ParseHostPort(c.text, addresses, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(addresses, std::vector<uint32_t>{ParseIPv4(c.address)});
            EXPECT_EQ(port, htons(c.port));
        }
    }
}

std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

TEST(TelnetNegotiateTest, RepliesInRequestOrder) {
    struct Case {
        const char* name;
        std::string data;
        bool answered;
        std::string replies;  // when answered
    };
    const Case cases[] = {
        {"do and will", Bytes({255, 253, 1, 255, 251, 3}), true, Bytes({255, 252, 1, 255, 253, 3})},
        {"do sga, will echo, wont, dont", Bytes({255, 253, 3, 255, 251, 1, 255, 252, 5, 255, 254, 6}), true,
         Bytes({255, 251, 3, 255, 254, 1, 255, 254, 5, 255, 252, 6})},
        {"subnegotiation", Bytes({255, 250, 24, 1, 255, 240}), true, Bytes({255, 250, 24, 48, 255, 240})},
        {"subnegotiation between requests",
         Bytes({255, 251, 1, 255, 250, 31, 0, 80, 255, 240, 255, 253, 3}), true,
         Bytes({255, 254, 1, 255, 250, 31, 48, 255, 240, 255, 251, 3})},
        {"short prompt behind requests", Bytes({255, 253, 24}) + "R1#> ", true, Bytes({255, 252, 24})},
        {"subnegotiation without room for SE", Bytes({255, 250, 24, 255, 240}), false, ""},
        {"escaped IAC", Bytes({255, 255, 1}), false, ""},
        {"cut request", Bytes({255, 253}), false, ""},
        {"ends in a prompt", Bytes({255, 253, 1}) + "Username: ", false, ""},
        {"plain text", "hello", false, ""},
        {"ends in GBK text", Bytes({255, 253, 1, 0xD6, 0xD0, 0xCE, 0xC4}), true, Bytes({255, 252, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = c.data;
        EXPECT_EQ(TelnetNegotiate(data), c.answered);
        EXPECT_EQ(data, c.answered ? c.replies : c.data);
    }
}

TEST(RecvAvailableTest, CollectsUntilQuietAndKeepsDataOnClose) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string text = "old";

    // Silent peer: 1 second, then quiet.
    auto start = Clock::now();
    EXPECT_EQ(RecvAvailable(pair[0], text), 1);
    EXPECT_EQ(text, "");
    EXPECT_GE(MsSince(start), 950);
    EXPECT_LT(MsSince(start), 2000);

    // Two bursts 300 ms apart are one answer; it ends 0.5 s after the last.
    Clock::time_point lastSent;
    std::thread talker([fd = pair[1], &lastSent] {
        SendText(fd, "first ");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        lastSent = Clock::now();
        SendText(fd, "second");
    });
    EXPECT_EQ(RecvAvailable(pair[0], text), 1);
    talker.join();
    EXPECT_EQ(text, "first second");
    EXPECT_GE(MsSince(lastSent), 450);
    EXPECT_LT(MsSince(lastSent), 950);

    // Data then close: 0, the data stays.
    SendText(pair[1], "bye");
    close(pair[1]);
    EXPECT_EQ(RecvAvailable(pair[0], text), 0);
    EXPECT_EQ(text, "bye");
    close(pair[0]);
}

TEST(RecvAvailableTest, GivesUpOnAPeerThatNeverFallsQuiet) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::atomic<bool> stop{false};
    std::thread talker([&] {
        while (!stop) {
            SendText(pair[1], "x");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::string text;
    const auto start = Clock::now();
    EXPECT_EQ(RecvAvailable(pair[0], text), 1);
    const long took = MsSince(start);
    stop = true;
    talker.join();
    EXPECT_GE(took, 4500);
    EXPECT_LT(took, 7000);
    EXPECT_GT(text.size(), 20u);
    close(pair[0]);
    close(pair[1]);
}

class RunTcpScriptTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ResetSettings();
    }
    void TearDown() override {
        ResetSettings();
        TempDirTest::TearDown();
    }
};

TEST_F(RunTcpScriptTest, TelnetRouterGetsExactlyTheLinesAfterNegotiation) {
    TelnetRouter router;
    ASSERT_TRUE(router.Start(dir_));
    const std::string transcript =
        RunTcpScript({kLoopback}, htons(router.port()), "show ip\r\nip route 10.0.0.0 255.255.255.0 null0\r\nexit\r\n", true);
    EXPECT_EQ(router.Lines(), "show ip\nip route 10.0.0.0 255.255.255.0 null0\n");
    // The router's words come before each line; answered options are not recorded.
    const std::size_t banner = transcript.find("Router ready");
    const std::size_t first = transcript.find("show ip\r\n");
    const std::size_t echo = transcript.find("echo[show ip]");
    const std::size_t second = transcript.find("ip route 10.0.0.0 255.255.255.0 null0\r\n");
    ASSERT_NE(banner, std::string::npos) << transcript;
    ASSERT_NE(first, std::string::npos) << transcript;
    ASSERT_NE(echo, std::string::npos) << transcript;
    ASSERT_NE(second, std::string::npos) << transcript;
    EXPECT_LT(banner, first);
    EXPECT_LT(first, echo);
    EXPECT_LT(echo, second);
    // The server's first requests (terminal type and others) were answered and are not recorded.
    EXPECT_EQ(transcript.find(Bytes({255, 253, 24})), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("exit\r\n"), std::string::npos);
}

// Without a closing "exit" line: the router must still have read the last
// line before the sending side is shut. Ten dialogues side by side. A router
// that has not spoken within the first wait (its shell still starting on a
// loaded machine) gets its lines unprompted and may lose them with the
// session: only dialogues whose router spoke before the first line count.
TEST_F(RunTcpScriptTest, LastLineReachesTelnetRouterWithoutSendDelay) {
    TelnetRouter router;
    ASSERT_TRUE(router.Start(dir_));
    constexpr int kDialogues = 10;
    std::vector<std::string> transcripts(kDialogues);
    std::vector<std::thread> dialogues;
    for (int i = 0; i < kDialogues; ++i) {
        dialogues.emplace_back([&router, &transcripts, i] {
            transcripts[i] = RunTcpScript({kLoopback}, htons(router.port()),
                                          "show ip\r\nip route 10.0.0." + std::to_string(i) + " 255.255.255.255 null0\r\n",
                                          true);
        });
    }
    for (std::thread& t : dialogues) t.join();
    const std::string lines = router.Lines();
    int prompted = 0;
    for (int i = 0; i < kDialogues; ++i) {
        const std::size_t prompt = transcripts[i].find("R1> ");
        if (prompt == std::string::npos || prompt > transcripts[i].find("show ip\r\n")) continue;
        ++prompted;
        EXPECT_NE(lines.find("ip route 10.0.0." + std::to_string(i) + " 255.255.255.255 null0\n"), std::string::npos)
            << "dialogue " << i << ":\n" << transcripts[i] << "\nrouter:\n" << lines;
    }
    EXPECT_GT(prompted, 0) << "no router spoke within the first wait";
}

TEST_F(RunTcpScriptTest, HttpRequestGoesOutLineByLineUnchanged) {
    HttpRouter server;
    ASSERT_TRUE(server.Start(dir_));
    const std::string body = "GET /divert?host=10.0.0.5 HTTP/1.0\r\nHost: router\r\nX-Step: one\r\n\r\n";
    const std::string transcript = RunTcpScript({kLoopback}, htons(server.port()), body, false);
    EXPECT_EQ(server.Requests(), body);
    // The answer comes after the last line and is not recorded.
    EXPECT_EQ(transcript, body);
}

TEST_F(RunTcpScriptTest, ByteExactDialogues) {
    struct Case {
        const char* name;
        std::string greeting;  // what the peer says on connecting
        std::string body;
        bool telnet;
        std::string sent;        // what the peer must receive
        std::string transcript;
    };
    const Case cases[] = {
        {"empty body", "", "", false, "", ""},
        {"last line without LF", "", "one\r\ntwo", false, "one\r\ntwo", "one\r\ntwo"},
        {"bare LF lines", "hi\n", "a\nb\n", false, "a\nb\n", "hi\na\nb\n"},
        // A banner first turns telnet off; its option requests go unanswered.
        {"plain banner in telnet mode", "Welcome" + Bytes({255, 253, 1}) + "Username: ", "admin\r\n", true,
         "admin\r\n", "Welcome" + Bytes({255, 253, 1}) + "Username: admin\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string received;
        LoopbackPeer peer([&](int fd) {
            SendText(fd, c.greeting);
            received = ReadUntilClosed(fd);
        });
        const std::string transcript = RunTcpScript({kLoopback}, htons(peer.port()), c.body, c.telnet);
        peer.Join();
        EXPECT_EQ(received, c.sent);
        EXPECT_EQ(transcript, c.transcript);
    }
}

TEST_F(RunTcpScriptTest, RouterClosingMidScriptEndsQuietly) {
    std::string received;
    LoopbackPeer peer([&](int fd) {
        SendText(fd, "R1> ");
        char buffer[64];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) received.assign(buffer, static_cast<std::size_t>(n));
        shutdown(fd, SHUT_RDWR);
    });
    const std::string transcript = RunTcpScript({kLoopback}, htons(peer.port()), "one\r\ntwo\r\nthree\r\n", false);
    peer.Join();
    EXPECT_EQ(received, "one\r\n");
    EXPECT_EQ(transcript, "R1> one\r\n");
}

TEST_F(RunTcpScriptTest, UnreachableRouterAndSendDelay) {
    EXPECT_EQ(RunTcpScript({kLoopback}, htons(UnusedPort()), "one\r\n", true), "!!! error connecting server");

    ChangeSettings([](Settings& s) { s.SendDelay = 400; });
    LoopbackPeer peer([](int fd) { ReadUntilClosed(fd); });
    const auto start = Clock::now();
    RunTcpScript({kLoopback}, htons(peer.port()), "one\r\ntwo\r\n", false);
    peer.Join();
    // Two silent turns of 1 s, each followed by the delay; the peer then closes at once.
    EXPECT_GE(MsSince(start), 2700);
}

// A router named in the hosts file with two addresses, the first down, is
// played to at its second, within the connect step of 5 s: at once when the
// first refuses, after half the step when it stays silent.
TEST_F(RunTcpScriptTest, ARouterNameWithTheFirstAddressDownIsReachedAtItsSecond) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "first address silent" : "first address refuses");
        privatenames::InNamespaces(
            [&] {
                LoopbackPeer peer([](int fd) {
                    SendText(fd, "R1> ");
                    ReadUntilClosed(fd);
                });
                std::optional<DeafAddress> deaf;
                if (silent) {
                    deaf.emplace("127.0.0.3", peer.port());
                    ASSERT_TRUE(deaf->Ready());
                }
                std::vector<uint32_t> addresses;
                uint16_t port = 23;
                const std::string target = "router.site.test:" + std::to_string(peer.port());
                ASSERT_TRUE(ParseHostPort(target.c_str(), addresses, port));
                EXPECT_EQ(addresses, (std::vector<uint32_t>{ParseIPv4("127.0.0.3"), kLoopback}));
                const auto start = Clock::now();
                EXPECT_EQ(RunTcpScript(addresses, port, "one\r\n", false), "R1> one\r\n");
                const long took = MsSince(start);
                peer.Join();
                EXPECT_LT(took, silent ? 4500 : 2000);
                if (silent) {
                    EXPECT_GE(took, 2400);
                }
            },
            "127.0.0.1 localhost\n127.0.0.3 router.site.test\n127.0.0.1 router.site.test\n");
    }
}

TEST_F(RunTcpScriptTest, EndlessNegotiationIsGivenUpOn) {
    std::string received;
    LoopbackPeer peer([&](int fd) {
        // Asks again each time it is answered, never showing a prompt.
        std::string seen;
        const auto until = Clock::now() + std::chrono::seconds(15);
        char buffer[256];
        SendText(fd, Bytes({255, 253, 1}));
        while (Clock::now() < until) {
            if (WaitReadable(fd, 100) != 1) continue;
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
            if (seen.find("line") != std::string::npos) break;
            SendText(fd, Bytes({255, 253, 1}));
        }
        received = seen;
    });
    const auto start = Clock::now();
    RunTcpScript({kLoopback}, htons(peer.port()), "line\r\n", true);
    peer.Join();
    EXPECT_LT(MsSince(start), 12000);
    EXPECT_NE(received.find("line\r\n"), std::string::npos);
}

// An HTTP server that never falls quiet holds each wait for its 5 s; the
// dialogue, one request, still ends at the request bound (30 s, at 20%: 6 s)
// and leaves out the lines it has not sent by then.
TEST_F(RunTcpScriptTest, HttpDialogueEndsAtTheRequestBound) {
    ScaledRequestLimits scaled(20);
    std::string received;
    LoopbackPeer peer([&](int fd) {
        const auto until = Clock::now() + std::chrono::seconds(20);
        char buffer[256];
        while (Clock::now() < until) {
            if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
            if (WaitReadable(fd, 200) != 1) continue;
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    const auto start = Clock::now();
    RunTcpScript({kLoopback}, htons(peer.port()), "GET / HTTP/1.0\r\nHost: r\r\nA: 1\r\nB: 2\r\n\r\n", false);
    const long took = MsSince(start);
    peer.Join();
    EXPECT_GE(took, 5900);
    EXPECT_LT(took, 9000);
    EXPECT_EQ(received, "GET / HTTP/1.0\r\n");
}

}  // namespace
