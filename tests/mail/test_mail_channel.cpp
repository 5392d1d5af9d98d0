// The alarm sink's mail channel end to end: an alarm raised on channel 3
// reaches a real SMTP server as one mail.
#ifdef OSTIV_HAVE_ALARM

#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alarm/channel_services.h"
#include "alarm/notify.h"
#include "core/address.h"
#include "core/http.h"
#include "core/resolve.h"
#include "core/settings.h"
#include "core/stores.h"
#include "device/device.h"
#include "mail/mail_channel.h"
#include "mail/mail_sender.h"
#include "mail_peers.h"
#include "tests/support/private_names.h"
#include "tests/support/proxy_variables.h"
#include "tests/support/silent_listener.h"
#include "tools/fwsim_device.h"
#include "tools/http_peer.h"

namespace {

class MailChannelEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Notify appends to ostiv.log in the current directory.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldDir_ = cwd;
        ASSERT_EQ(chdir(logDir_.Path().c_str()), 0);
        InstallAlarmMailer(&MailChannel());
    }
    void TearDown() override
    {
        InstallAlarmMailer(nullptr);
        SMailer::SetServerPortForTests(0);
        ResetSettings();
        EXPECT_EQ(chdir(oldDir_.c_str()), 0);
    }

    mailtest::TempDir logDir_;
    std::string oldDir_;
};

TEST_F(MailChannelEndToEnd, ChannelThreeAlarmArrivesOverTlsWithItsFirstLineAsSubject)
{
    mailtest::SmtpPeer peer({true, "monitor", "secret", true});
    ASSERT_TRUE(peer.Started());
    SMailer::SetServerPortForTests(peer.Port());
    ChangeSettings([](Settings& s) {
        SetText(s.Mail_Server, "127.0.0.1");
        SetText(s.Mail_Sender, "alarm@x.test");
        SetText(s.Mail_Receivers[1], "ops@x.test");
        SetText(s.Mail_UserName, "monitor");
        SetText(s.Mail_Password, "secret");
    });

    Notify(3, "Device %s is over-flowed to %.2fMbps\n%s", "10.0.0.9:80", 812.5,
           "Host 10.0.0.1 : 400.00Mbps");

    std::string data, info;
    ASSERT_TRUE(peer.WaitMail(1, data, info));
    EXPECT_NE(data.find("\r\nSubject: Device 10.0.0.9:80 is over-flowed to 812.50Mbps\r\n"),
              std::string::npos)
        << data;
    EXPECT_NE(data.find("\r\n\r\nHost 10.0.0.1 : 400.00Mbps\r\n"), std::string::npos) << data;
    EXPECT_NE(info.find("\"rcpt_tos\": [\"ops@x.test\"]"), std::string::npos) << info;
    EXPECT_NE(info.find("\"tls\": true"), std::string::npos) << info;
    EXPECT_NE(info.find("\"login\": \"monitor\""), std::string::npos) << info;
    // Notify returns only after the dialogue, so nothing else can still come.
    EXPECT_EQ(peer.MailCount(), 1);
}

// An alarm mail ends within the mail's bound in all, the check of the server's
// name before it included, and goes to the address that check found: the name
// server answers only the first query, and only after 1.5 s. The mail's
// bounds at a tenth: 3 s in all, 1 s for each reply.
TEST_F(MailChannelEndToEnd, AlarmMailEndsWithinItsBoundCountedFromTheNameCheck)
{
    const struct {
        const char* what;
        int replyDelayMs;
        bool arrives;
    } cases[] = {
        {"a prompt server", 0, true},
        {"a server slow at every step", 950, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        privatenames::WithNameServer({1500, 1}, [&](privatenames::NameServer&) {
            mailtest::ScriptedServer server({}, {c.replyDelayMs, 0});
            SMailer::SetServerPortForTests(server.Port());
            SMailer::SetReplyWaitForTests(1000);
            SMailer::SetDialogueWaitForTests(3000);
            ChangeSettings([](Settings& s) {
                SetText(s.Mail_Server, "mail.test");
                SetText(s.Mail_Sender, "alarm@x.test");
                SetText(s.Mail_Receivers[0], "ops@x.test");
            });
            const auto start = privatenames::Clock::now();
            Notify(3, "Host %s is over-flowed", "10.0.0.1");
            const long took = privatenames::MsSince(start);
            EXPECT_GE(took, 1400); // the check waited for the answer
            EXPECT_LE(took, 3000 + 300);
            const auto commands = server.Commands();
            EXPECT_EQ(std::find(commands.begin(), commands.end(), ".") != commands.end(), c.arrives);
        });
    }
}

// The lines of ostiv.log that say an alarm call was not made or failed.
std::vector<std::string> NotSentLines()
{
    std::string log;
    mailtest::ReadWholeFile("ostiv.log", log);
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (line.find(" not sent, ") != std::string::npos) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// A port of the loopback on which nothing listens: connections are refused.
std::uint16_t RefusingPort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    std::uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), length) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

int ThreadCount()
{
    DIR* dir = opendir("/proc/self/task");
    int n = 0;
    while (const dirent* e = dir ? readdir(dir) : nullptr)
        if (e->d_name[0] != '.') ++n;
    if (dir) closedir(dir);
    return n;
}

// An alarm mail to a server whose name has two addresses, the first down,
// goes to the second within the connect step of 5 s: at once when the first
// refuses, after half the step when it stays silent.
TEST_F(MailChannelEndToEnd, AnAlarmMailMovesOnToTheNextAddressOfItsServer)
{
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "first address silent" : "first address refuses");
        privatenames::WithHangingNameServer(
            [&](privatenames::NameServer&) {
                mailtest::ScriptedServer accepting;
                std::optional<DeafAddress> deaf;
                if (silent) {
                    deaf.emplace("127.0.0.3", accepting.Port());
                    ASSERT_TRUE(deaf->Ready());
                }
                SMailer::SetServerPortForTests(accepting.Port());
                ChangeSettings([&](Settings& s) {
                    s.NotifyInterval = 0;
                    SetText(s.Mail_Server, "mail.site.test");
                    SetText(s.Mail_Sender, "alarm@x.test");
                    SetText(s.Mail_Receivers[0], "ops@x.test");
                });
                const auto start = std::chrono::steady_clock::now();
                Notify(3, "Host 10.0.0.1 is over-flowed to 9.00Mbps\nHosts List :\n");
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
                EXPECT_TRUE(NotSentLines().empty());
                const auto commands = accepting.Commands();
                ASSERT_FALSE(commands.empty());
                EXPECT_EQ(commands.back(), "QUIT");
                EXPECT_LT(took, silent ? 4000 : 1000);
                if (silent) {
                    EXPECT_GE(took, 2400);
                }
            },
            "127.0.0.1 localhost\n127.0.0.3 mail.site.test\n127.0.0.1 mail.site.test\n");
    }
}

// A mail or SMS call that does not deliver leaves one line in ostiv.log naming
// the alarm and why; one that delivers leaves none. Before, only the alarm's
// own entry was there.
TEST_F(MailChannelEndToEnd, AnAlarmCallThatDoesNotDeliverLeavesOneLineSayingWhy)
{
    privatenames::WithNameServer({0, -1}, [&](privatenames::NameServer&) {
        mailtest::ScriptedServer accepting;
        mailtest::ScriptedServer refusing(std::map<std::string, std::string>{{"GREETING", "554 no service here<close>"}});
        HttpPeer gateway([](const PeerRequest& r) {
            return PeerResponse{r.Path() == "/broken/sms.ashx" ? 500 : 200, {}, "ok"};
        });
        ASSERT_TRUE(gateway.Start());
        SilentListener silent;
        const std::string gw = "127.0.0.1:" + std::to_string(gateway.Port());
        const std::uint16_t refused = RefusingPort();
        const struct {
            const char* what;
            int channel;
            std::string server;  // mail server or SMS gateway
            std::uint16_t smtpPort;
            const char* why;  // empty: delivered, no line
        } cases[] = {
            {"mail delivered", 3, "127.0.0.1", accepting.Port(), ""},
            {"mail server refusing the connection", 3, "127.0.0.1", refused,
             "the call failed (Send HELO cmd error, no connection)"},
            {"mail server name not found", 3, "mail.invalid", accepting.Port(),
             "the call failed (no address for mail.invalid, the name was not found)"},
            {"mail server refusing the mail", 3, "127.0.0.1", refusing.Port(),
             "the call failed (Server connect error, the server answered 554 no service here)"},
            {"SMS delivered", 4, gw, 0, ""},
            {"SMS gateway refusing the connection", 4, "127.0.0.1:" + std::to_string(refused), 0,
             "the call failed (no connection)"},
            {"SMS gateway failing", 4, gw + "/broken/sms.ashx?", 0, "the call failed (status 500)"},
            {"SMS gateway name not found", 4, "sms.invalid:8080", 0,
             "the call failed (no address for sms.invalid, the name was not found)"},
            {"SMS gateway silent", 4, silent.Address(), 0, "the call failed (no answer within its bound)"},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            SMailer::SetServerPortForTests(c.smtpPort);
            ChangeSettings([&](Settings& s) {
                s.NotifyInterval = 0;
                SetText(c.channel == 3 ? s.Mail_Server : s.SMS_Gateway, c.server.c_str());
                SetText(s.Mail_Sender, "alarm@x.test");
                SetText(s.Mail_Receivers[0], "ops@x.test");
            });
            const size_t before = NotSentLines().size();
            const std::string alarm = "Host 10.0.0." + std::to_string(++n) + " is over-flowed to 9.00Mbps";
            Notify(c.channel, "%s\nHosts List :\n", alarm.c_str());
            const std::vector<std::string> lines = NotSentLines();
            if (!*c.why) {
                EXPECT_EQ(lines.size(), before);
                continue;
            }
            ASSERT_EQ(lines.size(), before + 1);
            const std::string expected =
                std::string("  Alarm ") + (c.channel == 3 ? "mail" : "SMS") + " not sent, " + c.why + ": " + alarm + "\r";
            EXPECT_EQ(lines.back().substr(24), expected);
        }
        const auto commands = accepting.Commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back(), "QUIT");
    });
}

// Waits (bounded) until no more threads run than `base`: a joined thread, or
// a peer's worker about to be reaped, can stay listed for a moment.
int ThreadsSettledAt(int base)
{
    const auto start = privatenames::Clock::now();
    int threads = ThreadCount();
    while (threads > base && privatenames::MsSince(start) < 2000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        threads = ThreadCount();
    }
    return threads;
}

// Taken once a thread has come and gone, so that a helper thread that a
// sanitizer's runtime starts with the first thread is already counted, and
// once that thread has left the list.
int BaselineThreads()
{
    std::thread([] {}).join();
    int threads = ThreadCount();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = ThreadCount();
        if (now == threads) break;
        threads = now;
    }
    return threads;
}

// With the name server holding every query, whatever else waits on it (SMS
// calls to a gateway or through a proxy named only there, devices named only
// there logging in again and again), the alarm calls to servers of the hosts
// file arrive, a router's name is answered at once and a device of the hosts
// file is polled; nothing of the held lookups stays once they have ended.
TEST_F(MailChannelEndToEnd, AlarmCallsToServersOfTheHostsFileArriveWhateverWaitsOnAHeldNameServer)
{
    enum class Load { HeldGateway, HeldProxy, DevicesByName };
    const struct {
        const char* what;
        Load load;
        const char* heldWhy;  // why each of the 5 SMS given up on was not sent
    } cases[] = {
        {"after 5 SMS to a gateway named only in the name server", Load::HeldGateway,
         "no address for gw.held.test, the name server did not answer"},
        {"after 5 SMS through a proxy named only in the name server", Load::HeldProxy,
         "no address for the proxy proxy.held.test, the name server did not answer"},
        {"while 20 devices named only in the name server log in", Load::DevicesByName, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        privatenames::WithHangingNameServer(
            [&](privatenames::NameServer&) {
                PeerLog sms;
                HttpPeer gateway([&](const PeerRequest& r) {
                    sms.Add(r);
                    return PeerResponse{200, {}, "ok"};
                });
                ASSERT_TRUE(gateway.Start());
                FwSimOptions options;
                options.hosts = 2;
                FwSim sim(options);
                ASSERT_TRUE(sim.Start());
                const std::string port = ":" + std::to_string(gateway.Port());
                // An SMS call's bound in all at 1 s, and its lookup's with it.
                CHttpClient::ScaleRequestLimitsForTesting(10);
                ChangeSettings([&](Settings& s) {
                    s.NotifyInterval = 0;
                    s.DeviceQueryInterval = 1;
                    SetText(s.Mail_Server, "mail.site.test");
                    SetText(s.Mail_Sender, "alarm@x.test");
                    SetText(s.Mail_Receivers[0], "ops@x.test");
                    SetText(s.SMS_Gateway, ("sms.site.test" + port).c_str());
                });
                const int threadsBefore = BaselineThreads();
                // Counted without its thread, which ends with the one dialogue it serves.
                mailtest::ScriptedServer smtp;
                SMailer::SetServerPortForTests(smtp.Port());
                const size_t notSentBefore = NotSentLines().size();
                const std::string proxy = "http://proxy.held.test:3128";
                // emplace ends the variables set before, clearing them, and only then sets its own.
                std::optional<ProxyVariables> proxyVariables;

                switch (c.load) {
                case Load::HeldGateway:
                case Load::HeldProxy: {
                    if (c.load == Load::HeldGateway)
                        ChangeSettings([&](Settings& s) { SetText(s.SMS_Gateway, ("gw.held.test" + port).c_str()); });
                    else
                        proxyVariables.emplace(proxy.c_str(), nullptr);
                    for (int i = 1; i <= 5; ++i)
                        Notify(4, "Host 10.0.1.%d is over-flowed to 9.00Mbps", i);
                    // Each waited on the name server for that name and was not sent.
                    const std::vector<std::string> held = NotSentLines();
                    EXPECT_EQ(held.size(), notSentBefore + 5);
                    for (size_t i = notSentBefore; i < held.size(); ++i)
                        EXPECT_NE(held[i].find(c.heldWhy), std::string::npos) << held[i];
                    EXPECT_EQ(sms.Count(), 0u);
                    ChangeSettings([&](Settings& s) { SetText(s.SMS_Gateway, ("sms.site.test" + port).c_str()); });
                    if (c.load == Load::HeldProxy) {
                        proxyVariables.emplace(proxy.c_str(), "sms.site.test");
                        // The call that must arrive still has the proxy in its environment.
                        ASSERT_NE(getenv("http_proxy"), nullptr);
                    }
                    break;
                }
                case Load::DevicesByName:
                    SetPollStepForTesting(10);  // a failed login is tried again after 300 ms
                    for (int i = 1; i <= 20; ++i)
                        AddDevice(("dev" + std::to_string(i) + ".held.test:8080").c_str(), "admin", "admin");
                    AddDevice(("polled.site.test:" + std::to_string(sim.Device(0).Port())).c_str(), "admin",
                              "admin");
                    // Every device by name is waiting on the name server by now.
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    break;
                }

                const int polledBefore = sim.Device(0).Counters().statusServed;
                Notify(4, "Host 10.0.0.1 is over-flowed to 9.00Mbps");
                Notify(3, "Host 10.0.0.2 is over-flowed to 9.00Mbps");
                EXPECT_EQ(sms.Count(), 1u);
                if (sms.Count() > 0) {
                    EXPECT_EQ(sms.All().back().Path(), "/sms.ashx");
                }
                const auto commands = smtp.Commands();
                EXPECT_NE(std::find(commands.begin(), commands.end(), "."), commands.end());
                const std::vector<std::string> notSent = NotSentLines();
                EXPECT_EQ(notSent.size(), notSentBefore + (c.heldWhy ? 5 : 0))
                    << (notSent.empty() ? "" : notSent.back());

                std::uint32_t address = 0;
                const auto start = privatenames::Clock::now();
                EXPECT_TRUE(ResolveIPv4("router.site.test", 5000, &address));
                const long routerMs = privatenames::MsSince(start);
                EXPECT_LT(routerMs, 100);
                EXPECT_EQ(address, ParseIPv4("127.0.0.1"));

                int polled = 0;
                if (c.load == Load::DevicesByName) {
                    // Polled every 10 ms; a few polls in a second are plenty.
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    polled = sim.Device(0).Counters().statusServed - polledBefore;
                    EXPECT_GE(polled, 5);
                    RemoveAllDevices();
                    SetPollStepForTesting(1000);
                }
                proxyVariables.reset();
                CHttpClient::ScaleRequestLimitsForTesting(100);
                const int threadsLeft = ThreadsSettledAt(threadsBefore) - threadsBefore;
                std::printf("%s: router's name in %ld ms, %d polls of the device of the hosts file, %d threads left\n",
                            c.what, routerMs, polled, threadsLeft);
                EXPECT_LE(threadsLeft, 0);
            },
            "127.0.0.1 localhost\n127.0.0.1 mail.site.test\n127.0.0.1 sms.site.test\n"
            "127.0.0.1 router.site.test\n127.0.0.1 polled.site.test\n");
    }
}

} // namespace

#endif
