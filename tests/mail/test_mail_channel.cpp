// The alarm sink's mail channel end to end: an alarm raised on channel 3
// reaches a real SMTP server as one mail.
#ifdef OSTIV_HAVE_ALARM

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "alarm/channel_services.h"
#include "alarm/notify.h"
#include "core/settings.h"
#include "mail/mail_channel.h"
#include "mail/mail_sender.h"
#include "mail_peers.h"
#include "tests/support/private_names.h"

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

} // namespace

#endif
