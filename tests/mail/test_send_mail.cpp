/*
 * Checks the address test on a table of strings, and the sender and receiver lines SendMail
 * writes, as a scripted loopback server received them.
 */
#include <gtest/gtest.h>

#include "mail/mail_sender.h"
#include "mail/send_mail.h"
#include "mail_peers.h"

namespace {

TEST(IsValidMailAddress, NeedsSomethingOnBothSidesOfTheFirstAt)
{
    const struct {
        const char* address;
        bool valid;
    } cases[] = {
        {"ops@example.test", true},
        {"  ops @ example.test  ", true}, // the parts are trimmed
        {"a@b@c", true},                  // the rest after the first '@' is one part
        {"a@", false},
        {"@b", false},
        {"ab", false},
        {"", false},
        {" @ ", false},
        {"\t@\t", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidMailAddress(c.address), c.valid) << c.address;
}

TEST(SendMailRecord, SenderWithoutAtIsItsOwnDisplayName)
{
    mailtest::ScriptedServer server;
    SMailer::SetServerPortForTests(server.Port());
    // The empty first slot is skipped; it adds nothing to the To line.
    const char receivers[2][256] = {"", "ops@x.test"};
    EXPECT_TRUE(SendMail("127.0.0.1", "monitor", receivers, 2, "", "", "s", "b"));
    SMailer::SetServerPortForTests(0);
    std::string data = server.Data();
    // Searching backwards from position 0 can match only at the very start, so the result is 0 or
    // npos.
    EXPECT_EQ(data.rfind("From: \"monitor\" <monitor>\r\nTo: \"ops\" <ops@x.test>\r\n", 0), 0u)
        << data;
}

} // namespace
