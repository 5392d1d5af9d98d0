// The SMTP dialogue against a scripted loopback server: each row changes the
// replies of a well-behaved server and says what SendMail must make of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "mail/mail_sender.h"
#include "mail/send_mail.h"
#include "mail_peers.h"

namespace {

// Runs SendMail with a reply wait of 400 ms, so that rows with a silent server end quickly. The
// waits and the port are shared by the whole process, so TearDown sets them back to 0, including
// those that only some tests change.
class SmtpDialogue : public ::testing::Test {
protected:
    void SetUp() override { SMailer::SetReplyWaitForTests(400); }
    void TearDown() override
    {
        SMailer::SetReplyWaitForTests(0);
        SMailer::SetDialogueWaitForTests(0);
        SMailer::SetServerPortForTests(0);
    }

    // Sends one mail to the server; returns the result and the traced text.
    bool Send(std::uint16_t port, const char* user, std::string& trace,
              const char (*receivers)[256] = kTwo, int count = 2)
    {
        // Each server has its own port, so it is set again for every mail.
        SMailer::SetServerPortForTests(port);
        ::testing::internal::CaptureStderr();
        // A failure shows in two places, the return value and a line on stderr, so stderr is
        // captured around the call and handed back with the result.
        bool sent = SendMail("127.0.0.1", "alarm@x.test", receivers, count, user, "secret",
                             "subject", "body");
        trace = ::testing::internal::GetCapturedStderr();
        return sent;
    }

    // Static, because a default argument cannot use a non-static member.
    static constexpr char kTwo[2][256] = {"b@x.test", "a@x.test"};
};

// Only used to make a failed comparison of command lists readable.
std::string Joined(const std::vector<std::string>& commands)
{
    std::string all;
    for (const auto& c : commands) all += c + " ";
    return all;
}

TEST_F(SmtpDialogue, FailureRepliesTable)
{
    const struct {
        const char* what;
        // Replies that differ from the normal ones, keyed by step: GREETING, a command word,
        // AUTH-USER and AUTH-PASS for the two login lines, "." for the end of the data. An empty
        // text means no answer, "<close>" hangs up, and "<bare>" leaves out the line end.
        std::map<std::string, std::string> replies;
        // An empty user leaves out the login, so no AUTH step appears in the commands.
        const char* user;
        // Independent of the trace: once the server has accepted the "." the mail counts as sent,
        // so a bad or absent answer to QUIT is traced but still gives true.
        bool sent;
        const char* traced; // "" for no trace
        // The exact sequence the server must see, which shows where the dialogue stopped. Whether
        // a QUIT follows a failure depends on the step: a refused receiver gets one, a wrong
        // password does not.
        std::vector<std::string> commands;
    } rows[] = {
        {"all well, with login", {}, "user", true, "",
         {"EHLO", "AUTH", "AUTH-USER", "AUTH-PASS", "MAIL", "RCPT", "RCPT", "DATA", ".", "QUIT"}},
        {"no user, no login", {}, "", true, "", {"EHLO", "MAIL", "RCPT", "RCPT", "DATA", ".", "QUIT"}},
        {"greeting 554", {{"GREETING", "554 go away"}}, "user", false, "Server connect error", {}},
        {"greeting of several lines", {{"GREETING", "220-first\r\n220-second\r\n220 last"}}, "", true,
         "", {"EHLO", "MAIL", "RCPT", "RCPT", "DATA", ".", "QUIT"}},
        {"silent greeting", {{"GREETING", ""}}, "user", false, "Server connect error", {}},
        {"EHLO refused, HELO taken", {{"EHLO", "502 unknown"}}, "", true, "",
         {"EHLO", "HELO", "MAIL", "RCPT", "RCPT", "DATA", ".", "QUIT"}},
        {"EHLO and HELO refused", {{"EHLO", "500 no"}, {"HELO", "501 no"}}, "", false,
         "General server error", {"EHLO", "HELO"}},
        {"STARTTLS offered, then refused", {{"EHLO", "250-scripted\r\n250 STARTTLS"},
          {"STARTTLS", "454 TLS not available"}}, "user", false, "Server refused STARTTLS",
         {"EHLO", "STARTTLS"}},
        {"STARTTLS accepted, no handshake", {{"EHLO", "250-scripted\r\n250-STARTTLS\r\n250 AUTH LOGIN"},
          {"STARTTLS", "220 go ahead<close>"}}, "user", false, "Start TLS error",
         {"EHLO", "STARTTLS"}},
        {"AUTH refused with 502", {{"AUTH", "502 not here"}}, "user", false,
         "Server authentication error", {"EHLO", "AUTH"}},
        {"wrong password", {{"AUTH-PASS", "535 bad credentials"}}, "user", false, "Password error",
         {"EHLO", "AUTH", "AUTH-USER", "AUTH-PASS"}},
        {"receiver refused", {{"RCPT", "550 no such user"}}, "user", false, "General server error",
         {"EHLO", "AUTH", "AUTH-USER", "AUTH-PASS", "MAIL", "RCPT", "QUIT"}},
        {"DATA refused", {{"DATA", "503 bad sequence"}}, "", false, "Server not ready for data",
         {"EHLO", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"}},
        // One or two bytes are taken unchecked, also from EHLO (which then offers nothing).
        {"brief replies", {{"GREETING", "2"}, {"EHLO", "25"}, {"AUTH-PASS", "x"}, {"RCPT", "55"}}, "user",
         true, "", {"EHLO", "AUTH", "AUTH-USER", "AUTH-PASS", "MAIL", "RCPT", "RCPT", "DATA", ".", "QUIT"}},
        {"brief reply without line end, then quiet", {{"MAIL", "25<bare>"}}, "", true, "",
         {"EHLO", "MAIL", "RCPT", "RCPT", "DATA", ".", "QUIT"}},
        {"three bytes are checked", {{"MAIL", "25 "}}, "", false, "General server error",
         {"EHLO", "MAIL", "QUIT"}},
        {"silence after the data", {{".", ""}}, "", false, "General server error",
         {"EHLO", "MAIL", "RCPT", "RCPT", "DATA", ".", "QUIT"}},
        {"closed after RCPT", {{"RCPT", "<close>"}}, "", false, "General server error",
         {"EHLO", "MAIL", "RCPT"}},
        {"QUIT answered 250", {{"QUIT", "250 what"}}, "", true, "Server didn't terminate session",
         {"EHLO", "MAIL", "RCPT", "RCPT", "DATA", ".", "QUIT"}},
        {"QUIT not answered", {{"QUIT", "<close>"}}, "", true, "Server didn't terminate session",
         {"EHLO", "MAIL", "RCPT", "RCPT", "DATA", ".", "QUIT"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new server for each row, so that its command list holds this row's dialogue alone.
        mailtest::ScriptedServer server(row.replies);
        // TearDown uses 0 to drop the port override, so a server without a port must not get as
        // far as Send.
        ASSERT_NE(server.Port(), 0);
        std::string trace;
        EXPECT_EQ(Send(server.Port(), row.user, trace), row.sent);
        if (*row.traced) {
            // The whole trace is compared, so a second line would fail the row as well.
            EXPECT_EQ(trace, std::string("MAIL : Exception : ") + row.traced + "\n");
        } else {
            EXPECT_EQ(trace, "");
        }
        auto commands = server.Commands();
        EXPECT_EQ(commands, row.commands) << Joined(commands);
    }
}

TEST_F(SmtpDialogue, WhatGoesOnTheWire)
{
    mailtest::ScriptedServer server;
    SMailer::SetServerPortForTests(server.Port());
    const char receivers[1][256] = {"ops@x.test"};
    EXPECT_TRUE(SendMail("127.0.0.1", "alarm@x.test", receivers, 1, "user", "pa:ss", "s",
                         "one\n.\ntwo\rthree"));
    std::string data = server.Data();
    // Data() is the text as it was on the wire, so the lone dot is still doubled here, and the
    // lone CR between "two" and "three" has become CRLF.
    EXPECT_NE(data.find("\r\none\r\n..\r\ntwo\r\nthree\r\n"), std::string::npos) << data;
    EXPECT_NE(data.find("X-Priority: 1\r\n"), std::string::npos);
    // Looks both ways: each LF needs a CR before it and each CR an LF after it. The index tests
    // come first so that the first and last byte don't read outside the string.
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\n') {
            ASSERT_TRUE(i > 0 && data[i - 1] == '\r') << "bare LF at " << i;
        }
        if (data[i] == '\r') {
            ASSERT_TRUE(i + 1 < data.size() && data[i + 1] == '\n') << "bare CR at " << i;
        }
    }
}

TEST_F(SmtpDialogue, ConnectionAndLookupFailures)
{
    std::string trace;
    // A port where nothing listens: take one and close it again. The name
    // below is malformed, so the lookup fails without asking any name server.
    std::uint16_t port;
    {
        mailtest::ScriptedServer closed;
        port = closed.Port();
    }
    EXPECT_FALSE(Send(port, "user", trace));
    // A refused connection is reported under this text, not as the "Server connect error" that a
    // bad greeting gives.
    EXPECT_EQ(trace, "MAIL : Exception : Send HELO cmd error\n");

    ::testing::internal::CaptureStderr();
    // Called directly because Send is fixed to 127.0.0.1.
    EXPECT_FALSE(SendMail("no such host!", "a@x", kTwo, 2, "", "", "s", "b"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MAIL : Exception : Get server infomation error\n");
}

TEST_F(SmtpDialogue, ControlBytesNeverReachTheServer)
{
    mailtest::ScriptedServer server;
    std::string trace;
    // Put into a RCPT line unchanged, this one entry would become two commands and add a receiver.
    const char receivers[1][256] = {"ops@x.test>\r\nRCPT TO:<evil@y.test"};
    EXPECT_FALSE(Send(server.Port(), "", trace, receivers, 1));
    EXPECT_EQ(trace, "MAIL : Exception : Invalid mail address or name\n");
    EXPECT_EQ(server.Commands(), std::vector<std::string>{}); // no connection made at all
}

TEST_F(SmtpDialogue, SilentServerEndsWithinTheReplyWait)
{
    // QUIT is silent too, so a sender that waited for its answer would spend a second reply wait;
    // the limit of 2000 ms leaves room for that.
    mailtest::ScriptedServer server({{"GREETING", ""}, {"QUIT", ""}});
    auto start = std::chrono::steady_clock::now();
    std::string trace;
    EXPECT_FALSE(Send(server.Port(), "user", trace));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    // Shows that the sender really waited about 400 ms and did not give up at once; 50 ms are
    // allowed for timer slack.
    EXPECT_GE(took, std::chrono::milliseconds(350));
}

// A server that answers each step inside its wait, at once or a byte at a
// time, but takes well over the bound on the whole dialogue in all.
TEST_F(SmtpDialogue, SlowServerCannotHoldTheDialoguePastItsWholeBound)
{
    // The real bounds, 10 s a reply and 30 s in all, scaled down tenfold.
    SMailer::SetReplyWaitForTests(1000);
    // Together with the longer reply wait this replaces the fixture's 400 ms, under which the
    // first 600 ms reply would already fail and the bound on the whole would never be reached.
    SMailer::SetDialogueWaitForTests(3000);
    // Replies of five bytes each, so that a trickled one still fits its wait.
    const std::map<std::string, std::string> shortReplies = {
        {"GREETING", "220"}, {"EHLO", "250"}, {"AUTH", "334"}, {"AUTH-USER", "334"},
        {"AUTH-PASS", "235"}, {"MAIL", "250"}, {"RCPT", "250"}, {"DATA", "354"},
        {".", "250"}, {"QUIT", "221"}};
    const struct {
        const char* what;
        std::map<std::string, std::string> replies;
        // Milliseconds before a reply, then milliseconds between its bytes. "250" with its line
        // end is five bytes, and 5 * 120 = 600 ms, so both rows take about as long per reply and
        // stay below the 1000 ms wait.
        mailtest::ScriptedServer::Pace pace;
    } rows[] = {
        {"each reply after 600 ms", {}, {600, 0}},
        {"each reply a byte every 120 ms", shortReplies, {0, 120}},
    };
    // Thirteen replies in all: about 8 s without the bound on the whole.
    const char receivers[4][256] = {"a@x.test", "b@x.test", "c@x.test", "d@x.test"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        mailtest::ScriptedServer server(row.replies, row.pace);
        auto start = std::chrono::steady_clock::now();
        std::string trace;
        EXPECT_FALSE(Send(server.Port(), "user", trace, receivers, 4));
        auto took = std::chrono::steady_clock::now() - start;
        // The bound plus 1500 ms of slack, still well below the 13 * 600 = 7800 ms of a full
        // dialogue.
        EXPECT_LT(took, std::chrono::milliseconds(3000 + 1500));
        // Steps went through before the whole bound ended it.
        auto commands = server.Commands();
        // The greeting and the EHLO reply take about 1200 ms together, so AUTH goes out long
        // before the 3000 ms are over. The ASSERT also protects the two index accesses below.
        ASSERT_GE(commands.size(), 2u) << trace;
        EXPECT_EQ(commands[0], "EHLO");
        EXPECT_EQ(commands[1], "AUTH");
    }
}

TEST_F(SmtpDialogue, SenderUsedDirectlyEndsWithExplicitQuit)
{
    mailtest::ScriptedServer server;
    SMailer::SetServerPortForTests(server.Port());
    SMailer::MailInfo info;
    info.SetSenderAddress("s@x");
    {
        SMailer::MailSender sender("127.0.0.1");
        SMailer::MailWrapper wrapper(&info);
        sender.SendMail(); // no mail set: nothing happens
        sender.SetMail(&wrapper);
        sender.SendMail();
        sender.Quit();
        sender.Quit(); // a second call does nothing
    }
    // Without receivers no RCPT is sent. There is a single QUIT, so neither the second call nor
    // the end of the sender's scope added another.
    EXPECT_EQ(server.Commands(), (std::vector<std::string>{"EHLO", "MAIL", "DATA", ".", "QUIT"}));
}

} // namespace
