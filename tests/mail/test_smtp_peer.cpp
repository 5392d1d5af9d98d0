// SendMail against a real SMTP server on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "mail/mail_sender.h"
#include "mail/send_mail.h"
#include "mail_peers.h"

namespace {

// Sends through SendMail to a separate server that records what it accepted, so the tests compare
// the mail as received instead of the commands. TearDown clears the port, which is shared by the
// process.
class RealSmtpServer : public ::testing::Test {
protected:
    void TearDown() override { SMailer::SetServerPortForTests(0); }

    bool Send(const mailtest::SmtpPeer& peer, const char* user, const char* password,
              const char* body, std::string& trace)
    {
        SMailer::SetServerPortForTests(peer.Port());
        // Out of order and with empty slots, so that each mail sent here also exercises the
        // sorting and the skipping.
        const char receivers[4][256] = {"zed@x.test", "", "amy@x.test", ""};
        ::testing::internal::CaptureStderr();
        bool sent = SendMail("127.0.0.1", "alarm@x.test", receivers, 4, user, password,
                             "\xd6\xf7\xbb\xfa 1.2.3.4 is over-flowed", body);
        trace = ::testing::internal::GetCapturedStderr();
        return sent;
    }
};

// "主机" and "告警" in GBK.
const char kBody[] = "\xd6\xf7\xbb\xfa\n.\n..two dots\n.end\n\xb8\xe6\xbe\xaf";

// Takes the text by value because MaskDate changes it.
void ExpectWholeMail(std::string data)
{
    ASSERT_TRUE(mailtest::MaskDate(data)) << data;
    // The blank lines before the closing boundary come from two places: the part ends in two line
    // ends, and the end of the mail starts with another. The final lone dot belongs to the
    // protocol, so it is not in the received text. The sender's name is the part of its address
    // before the '@'.
    EXPECT_EQ(data,
              "From: \"alarm\" <alarm@x.test>\r\n"
              "To: \"amy\" <amy@x.test>, \"zed\" <zed@x.test>\r\n"
              "Date: DATE\r\n"
              "Subject: \xd6\xf7\xbb\xfa 1.2.3.4 is over-flowed\r\n"
              "X-Mailer: SMailer\r\n"
              "X-Priority: 1\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n"
              "\r\n"
              "--#BOUNDARY#\r\n"
              "Content-Type: text/plain; charset=gb2312\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "\r\n"
              // The server undoes the dot-stuffing: the lone dot arrived as text.
              "\xd6\xf7\xbb\xfa\r\n.\r\n..two dots\r\n.end\r\n\xb8\xe6\xbe\xaf\r\n"
              "\r\n"
              "\r\n"
              "--#BOUNDARY#--\r\n");
}

TEST_F(RealSmtpServer, LoginInClearWhereTheServerOffersNoTls)
{
    // In order: whether the server has a login, the user, the password, and whether it offers
    // STARTTLS. The password holds a colon and a byte above 0x7f, which must reach the server
    // unchanged for the login to succeed.
    mailtest::SmtpPeer peer({true, "monitor", "pa55:w\xd6rd", false});
    ASSERT_TRUE(peer.Started());
    std::string trace, data, info;
    EXPECT_TRUE(Send(peer, "monitor", "pa55:w\xd6rd", kBody, trace));
    EXPECT_EQ(trace, "");
    // The checks below read data and info, so there is no point in going on if no mail arrived.
    ASSERT_TRUE(peer.WaitMail(1, data, info));
    ExpectWholeMail(data);
    EXPECT_NE(info.find("\"mail_from\": \"alarm@x.test\""), std::string::npos) << info;
    // Receivers in the order of their local parts, empty slots skipped.
    EXPECT_NE(info.find("\"rcpt_tos\": [\"amy@x.test\", \"zed@x.test\"]"), std::string::npos)
        << info;
    EXPECT_NE(info.find("\"extended\": true"), std::string::npos) << info;
    EXPECT_NE(info.find("\"tls\": false"), std::string::npos) << info;
    EXPECT_NE(info.find("\"login\": \"monitor\""), std::string::npos) << info;
}

TEST_F(RealSmtpServer, LoginOverStartTls)
{
    mailtest::SmtpPeer peer({true, "monitor", "secret", true});
    ASSERT_TRUE(peer.Started());
    std::string trace, data, info;
    EXPECT_TRUE(Send(peer, "monitor", "secret", kBody, trace));
    EXPECT_EQ(trace, "");
    ASSERT_TRUE(peer.WaitMail(1, data, info));
    // The same text as in the clear: encryption must not change a byte of the mail.
    ExpectWholeMail(data);
    EXPECT_NE(info.find("\"tls\": true"), std::string::npos) << info;
    EXPECT_NE(info.find("\"login\": \"monitor\""), std::string::npos) << info;
}

TEST_F(RealSmtpServer, WrongPasswordIsRefusedWithAndWithoutTls)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "clear");
        // A new server for each round, so that the count below starts from zero.
        mailtest::SmtpPeer peer({true, "monitor", "secret", tls});
        ASSERT_TRUE(peer.Started());
        std::string trace;
        EXPECT_FALSE(Send(peer, "monitor", "wrong", "body", trace));
        EXPECT_EQ(trace, "MAIL : Exception : Password error\n");
        // The dialogue ends at the refused login, before a mail can be handed over.
        EXPECT_EQ(peer.MailCount(), 0);
    }
}

TEST_F(RealSmtpServer, MailWithoutLoginStillUsesTlsWhenOffered)
{
    // No login is set up, yet STARTTLS is offered, so the use of TLS can't hang on having a
    // password to send.
    mailtest::SmtpPeer peer({false, "", "", true});
    ASSERT_TRUE(peer.Started());
    std::string trace, data, info;
    EXPECT_TRUE(Send(peer, "", "", "plain body", trace));
    EXPECT_EQ(trace, "");
    ASSERT_TRUE(peer.WaitMail(1, data, info));
    EXPECT_NE(info.find("\"tls\": true"), std::string::npos) << info;
    EXPECT_NE(info.find("\"authenticated\": false"), std::string::npos) << info;
}

TEST_F(RealSmtpServer, TwoThreadsSendAtOnce)
{
    mailtest::SmtpPeer peer({true, "monitor", "secret", true});
    ASSERT_TRUE(peer.Started());
    // Set once before the threads start, since both read the same setting; setting it in each
    // thread would be a race.
    SMailer::SetServerPortForTests(peer.Port());
    const char receivers[1][256] = {"ops@x.test"};
    bool sent[2] = {false, false};
    auto send = [&](int i) {
        // Each thread writes its own element, and the results are read only after both joins, so
        // no lock is needed.
        sent[i] = SendMail("127.0.0.1", "alarm@x.test", receivers, 1, "monitor", "secret", "s", "b");
    };
    std::thread first(send, 0), second(send, 1);
    first.join();
    second.join();
    EXPECT_TRUE(sent[0]);
    EXPECT_TRUE(sent[1]);
    std::string data, info;
    // Waits for two mails, so a mail lost on the way fails here even if both calls returned true.
    EXPECT_TRUE(peer.WaitMail(2, data, info));
}

} // namespace
