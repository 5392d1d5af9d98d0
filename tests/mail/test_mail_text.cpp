/*
 * Pins down the text a mail becomes: receiver order, header block, MIME parts, date, line ends and
 * dots, and the check on names and addresses. No server takes part. Most tests fill a MailInfo,
 * hand its address to a MailWrapper and read the result back from the wrapper, so the info has to
 * outlive it. Receivers and contents are walked alike: a Traverse call first, then HasMore and
 * Next in turn. Wherever the date would make a comparison depend on the clock, it is masked or
 * only its stable pieces are checked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "mail/mail_sender.h"
#include "mail/mail_wrapper.h"
#include "mail_peers.h"

namespace {

using SMailer::MailInfo;
using SMailer::MailWrapper;

// Builds a fresh wrapper, so each call starts its own traversal. The loop needs no step expression
// because NextReceiverAddress itself moves on; the addresses come back in angle brackets, without
// the names.
std::vector<std::string> ReceiverAddresses(MailInfo& info)
{
    MailWrapper wrapper(&info);
    std::vector<std::string> out;
    for (wrapper.TraverseReceiver(); wrapper.HasMoreReceiver();)
        out.push_back(wrapper.NextReceiverAddress());
    return out;
}

TEST(MailInfo, ReceiversFollowBytewiseNameOrderThenOrderOfAdding)
{
    MailInfo info;
    info.AddReceiver("b-user", "b@x");
    info.AddReceiver("a-user", "a1@x");
    info.AddReceiver("\xd6\xd0", "gbk@x"); // a GBK name sorts after every ASCII one
    // A repeated name replaces nothing: both addresses stay, a1 before a2 as they were added.
    info.AddReceiver("a-user", "a2@x");
    // "a-user" is a prefix of this name, so the shorter one sorts first, and both come before
    // "b-user".
    info.AddReceiver("a-userlonger", "long@x");
    info.AddReceiver("", "empty@x");
    EXPECT_EQ(ReceiverAddresses(info),
              (std::vector<std::string>{"<empty@x>", "<a1@x>", "<a2@x>", "<long@x>", "<b@x>",
                                        "<gbk@x>"}));
    // SetReceiver drops the six receivers added so far and leaves just this one.
    info.SetReceiver("z", "z@x");
    EXPECT_EQ(ReceiverAddresses(info), std::vector<std::string>{"<z@x>"});
}

TEST(MailWrapper, HeaderBlockOfARecord)
{
    MailInfo info;
    info.SetSenderName("alarm");
    info.SetSenderAddress("alarm@x.test");
    info.AddReceiver("ops", "ops@x.test");
    // Without a name the address is written bare, with no quotes, and it comes first in To
    // although it was added second.
    info.AddReceiver("", "anon@x.test");
    info.SetSubject("Host 1.2.3.4 is over-flowed");
    MailWrapper wrapper(&info);
    std::string header = wrapper.Header();
    // The date differs from run to run. If it can't be masked the comparison below says nothing,
    // hence the ASSERT.
    ASSERT_TRUE(mailtest::MaskDate(header)) << header;
    // Priority 3 is what a MailInfo carries when none is set; mails that go through SendMail show
    // 1.
    EXPECT_EQ(header, "From: \"alarm\" <alarm@x.test>\r\n"
                      "To: <anon@x.test>, \"ops\" <ops@x.test>\r\n"
                      "Date: DATE\r\n"
                      "Subject: Host 1.2.3.4 is over-flowed\r\n"
                      "X-Mailer: SMailer\r\n"
                      "X-Priority: 3\r\n"
                      "MIME-Version: 1.0\r\n"
                      "Content-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n"
                      "\r\n");
    // To runs its own traversal and may be asked again.
    EXPECT_EQ(wrapper.To(), wrapper.To());
    // To has used up the receiver traversal, so nothing is left until TraverseReceiver is called
    // again.
    EXPECT_FALSE(wrapper.HasMoreReceiver());

    MailInfo bare;
    bare.SetSenderAddress("s@x");
    MailWrapper bareWrapper(&bare);
    EXPECT_EQ(bareWrapper.From(), "<s@x>");
    // With no receivers the To line stays in the header, just empty.
    EXPECT_NE(bareWrapper.Header().find("\r\nTo: \r\n"), std::string::npos);
}

TEST(MailWrapper, PartsAndEndOfMail)
{
    mailtest::TempDir dir;
    std::string path = dir.Path() + "/report.txt";
    // The length is given because the literal alone would end at its zero byte. The temporary
    // stream closes at the end of the statement, so the file is complete before it is read.
    std::ofstream(path, std::ios::binary) << std::string("a\0b", 3);

    SMailer::TextPlainContent text("line1\nline2", "gb2312");
    SMailer::AppOctStrmContent attachment(path);
    SMailer::AppOctStrmContent missing(dir.Path() + "/none.bin");
    MailInfo info;
    info.AddMimeContent(&text);
    info.AddMimeContent(&attachment);
    info.AddMimeContent(&missing);
    info.AddMimeContent(&text); // the same part twice is rendered twice

    MailWrapper wrapper(&info);
    std::vector<std::string> parts;
    for (wrapper.TraverseContent(); wrapper.HasMoreContent();) parts.push_back(wrapper.NextContent());
    // The checks below index up to parts[3], so a wrong count has to end the test here.
    ASSERT_EQ(parts.size(), 4u);
    const std::string textPart = "--#BOUNDARY#\r\n"
                                 "Content-Type: text/plain; charset=gb2312\r\n"
                                 "Content-Transfer-Encoding: 8bit\r\n\r\n"
                                 "line1\nline2\r\n\r\n";
    EXPECT_EQ(parts[0], textPart);
    EXPECT_EQ(parts[3], textPart);
    // The bytes 61 00 62 encode to YQBi, which shows that the zero byte is kept. Only the last
    // path component is used as the name.
    EXPECT_EQ(parts[1], "--#BOUNDARY#\r\n"
                        "Content-Type: application/octet-stream; name=report.txt\r\n"
                        "Content-Disposition: attachment; filename=report.txt\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n"
                        "YQBi\r\n\r\n");
    // The blank line after the part's header meets the two line ends that close a part, with
    // nothing in between.
    EXPECT_NE(parts[2].find("\r\n\r\n\r\n\r\n"), std::string::npos); // empty body, no error
    // The closing boundary and the lone dot that ends the SMTP data come as one piece.
    EXPECT_EQ(MailWrapper::MailEnd(), "\r\n--#BOUNDARY#--\r\n.\r\n");
    // Backslashes separate directories too, and the name comes from the path alone, since the test
    // creates no such file.
    EXPECT_EQ(SMailer::AppOctStrmContent("C:\\dir\\sub\\x.log").Type(),
              "application/octet-stream; name=x.log");
}

TEST(MailWrapper, ReadFileContentKeepsZeroBytesAndLeavesOutputOnFailure)
{
    mailtest::TempDir dir;
    std::string path = dir.Path() + "/bytes";
    std::ofstream(path, std::ios::binary) << std::string("\0\x01\xff\0", 4);
    std::string out = "old";
    EXPECT_TRUE(SMailer::ReadFileContent(path, out));
    EXPECT_EQ(out, std::string("\0\x01\xff\0", 4));
    // Reset, so that the last check can tell an untouched output from one that was cleared. A
    // missing file and a directory must both fail this way.
    out = "old";
    EXPECT_FALSE(SMailer::ReadFileContent(dir.Path() + "/none", out));
    EXPECT_FALSE(SMailer::ReadFileContent(dir.Path(), out));
    EXPECT_EQ(out, "old");
}

TEST(MailWrapper, DateCarriesTheRealUtcOffset)
{
    EXPECT_EQ(SMailer::ZoneText(8 * 3600), "+0800");
    // 12600 seconds west: the sign is written once in front, then 03 hours and 30 minutes.
    EXPECT_EQ(SMailer::ZoneText(-(3 * 3600 + 30 * 60)), "-0330");
    EXPECT_EQ(SMailer::ZoneText(0), "+0000");

    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv. After this, old only tells
    // whether TZ was set at all.
    std::string saved = old ? old : "";
    // POSIX zone strings count hours west of Greenwich as positive, so "-5:30" means +0530 and "3"
    // means -0300.
    const struct {
        const char* tz;
        const char* suffix;
    } zones[] = {{"<+0530>-5:30", " +0530"}, {"<-03>3", " -0300"}, {"UTC0", " +0000"}};
    for (const auto& z : zones) {
        setenv("TZ", z.tz, 1);
        // localtime_r need not look at TZ again by itself, so the new zone is loaded explicitly.
        tzset();
        std::string date = MailWrapper::Date();
        // The last six characters are a space, the sign and four digits.
        EXPECT_EQ(date.substr(date.size() - 6), z.suffix) << z.tz << ": " << date;
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char year[8];
        // tm_year counts from 1900, so 125 gives " 25 ". The spaces keep a four-digit year from
        // matching.
        std::snprintf(year, sizeof year, " %02d ", local.tm_year % 100);
        EXPECT_NE(date.find(year), std::string::npos) << date; // two-digit year
    }
    // TZ belongs to the whole process, so it is restored for later tests, or removed if it was not
    // set before.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(MailText, DataTransparencyStuffsDotsAndEndsEveryLineWithCrLf)
{
    // LF, CR and CRLF each count as one line end and come out as CRLF. In "x\r.\r\ny" the lone CR
    // ends a line, so the dot after it is doubled. Text that already starts with two dots gets a
    // third, as the receiving side takes one away.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\nb", "a\r\nb"},
        {"a\r\nb", "a\r\nb"},
        {".\n", "..\r\n"},
        {"x\n.\ny", "x\r\n..\r\ny"},
        {"x\r\n..dots", "x\r\n...dots"},
        {"mid.dot\n", "mid.dot\r\n"},
        {"\n\n", "\r\n\r\n"},
        {"a\rb", "a\r\nb"},
        {"x\r.\r\ny", "x\r\n..\r\ny"},
        {"x\n.\r\n", "x\r\n..\r\n"},
        {"end\r", "end\r\n"},
    };
    for (const auto& c : cases) {
        bool atLineStart = true;
        EXPECT_EQ(SMailer::DataTransparency(c.in, atLineStart), c.out) << c.in;
    }
    // A piece that follows an unfinished line does not start one.
    bool atLineStart = true;
    EXPECT_EQ(SMailer::DataTransparency("abc", atLineStart), "abc");
    // "abc" left the flag false, so this dot is in mid-line and stays single. The line end then
    // sets the flag, and the next piece gets its dot doubled.
    EXPECT_EQ(SMailer::DataTransparency(".x\n", atLineStart), ".x\r\n");
    EXPECT_EQ(SMailer::DataTransparency(".y", atLineStart), "..y");
}

TEST(MailText, ControlBytesInAddressesAndNamesAreRefused)
{
    // Each refused row has one bad field, so each of the four fields is shown to be checked by
    // itself. Tab and 0x7f count as control bytes; bytes from 0x80 up do not.
    const struct {
        const char* senderName;
        const char* senderAddress;
        const char* receiverName;
        const char* receiverAddress;
        bool refused;
    } cases[] = {
        {"alarm", "alarm@x", "ops", "ops@x", false},
        {"\xd6\xd0\xce\xc4", "alarm@x", "ops", "ops@x", false}, // GBK is fine
        {"alarm", "alarm@x>\r\nRCPT TO:<evil@y", "ops", "ops@x", true},
        {"alarm\nBcc: evil@y", "alarm@x", "ops", "ops@x", true},
        {"alarm", "alarm@x", "ops\r", "ops@x", true},
        {"alarm", "alarm@x", "ops", "ops@x\n", true},
        {"alarm", "alarm@x", "ops", "o\tps@x", true},
        {"alarm", "alarm@x", "ops", "ops@x\x7f", true},
    };
    for (const auto& c : cases) {
        MailInfo info;
        info.SetSenderName(c.senderName);
        info.SetSenderAddress(c.senderAddress);
        info.AddReceiver(c.receiverName, c.receiverAddress);
        if (c.refused) {
            EXPECT_THROW(SMailer::CheckMailText(info), SMailer::MailException) << c.senderAddress;
        } else {
            EXPECT_NO_THROW(SMailer::CheckMailText(info));
        }
    }
}

} // namespace
