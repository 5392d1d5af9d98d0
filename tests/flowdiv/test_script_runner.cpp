// Script runs: keyword substitution, commands against real routers, and the
// transcript log with its secrets erased.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <vector>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/address.h"
#include "core/scrambler.h"
#include "core/settings.h"
#include "flowdiv/flow_division.h"
#include "flowdiv/script_runner.h"
#include "router_peers.h"

namespace {

// The mask of a single host. All bits are set, so the value is the same in network and host byte
// order and needs no htonl.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
// The log tests compare these two lines byte for byte, so the width of 50 and the CR LF are part
// of the expected log format.
const std::string kBlockTop = std::string(50, '=') + "\r\n";
const std::string kBlockRule = std::string(50, '-') + "\r\n";

TEST(SubstituteKeywordsTest, Table) {
    // No next hop is set here, so a NEXTHOP span keeps its own text. The two sets below are copies
    // that differ from this one in a single field, which ties each changed result to that field.
    ScriptKeywords divert{"10.0.0.5", "255.255.255.0", "10.0.0.0", "", true};
    ScriptKeywords divertHop = divert;
    divertHop.nexthop = "10.1.1.1";
    ScriptKeywords cancel = divert;
    cancel.divert = false;
    struct Case {
        const char* name;
        const ScriptKeywords* keywords;
        std::string script;
        std::string expected;
    };
    const std::string route = "ip route <HOST_NETWORK> <HOST_NETMASK> <NEXTHOP>null0</NEXTHOP>";
    const std::string no = "<FLOWDIV_CANCEL_KEYWORD>no </FLOWDIV_CANCEL_KEYWORD>ip route <HOST_ADDRESS>";
    // The row with the split keyword fixes the order of steps: the ENABLE pair has to go first,
    // which leaves <HOST_ADDRESS>, and only then can the address be put in. The row with the
    // closing tag first shows that a pair in the wrong order ends its own step only, since the
    // CANCEL span behind it is still removed.
    const Case cases[] = {
        {"no next hop keeps the text", &divert, route, "ip route 10.0.0.0 255.255.255.0 null0"},
        {"next hop replaces the span", &divertHop, route, "ip route 10.0.0.0 255.255.255.0 10.1.1.1"},
        {"cancel words dropped in divert", &divert, no, "ip route 10.0.0.5"},
        {"cancel words kept in cancel", &cancel, no, "no ip route 10.0.0.5"},
        {"enable words", &divert, "a<FLOWDIV_ENABLE_KEYWORD>on</FLOWDIV_ENABLE_KEYWORD>b", "aonb"},
        {"enable words in cancel", &cancel, "a<FLOWDIV_ENABLE_KEYWORD>on</FLOWDIV_ENABLE_KEYWORD>b", "ab"},
        {"every occurrence", &divert, "<HOST_ADDRESS>/<HOST_ADDRESS>", "10.0.0.5/10.0.0.5"},
        {"closing tag first stays, later steps still run", &divert,
         "</NEXTHOP>x<NEXTHOP> <FLOWDIV_CANCEL_KEYWORD>no</FLOWDIV_CANCEL_KEYWORD>",
         "</NEXTHOP>x<NEXTHOP> "},
        {"nested pairs, no next hop", &divert, "<NEXTHOP>a<NEXTHOP>b</NEXTHOP>c</NEXTHOP>", "abc"},
        {"keyword joined by a removal", &divert,
         "<HOST_<FLOWDIV_ENABLE_KEYWORD></FLOWDIV_ENABLE_KEYWORD>ADDRESS>", "10.0.0.5"},
        {"case matters", &divert, "<host_address> <Nexthop>", "<host_address> <Nexthop>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = c.script;
        SubstituteKeywords(script, *c.keywords);
        EXPECT_EQ(script, c.expected);
    }
}

// What the log's erasure must give: the first occurrence erased, again and
// again, from the block's start.
std::string EraseByRepeatedSearch(std::string block, const std::vector<std::string>& secrets) {
    // Secrets are taken in list order, and one is gone completely before the next is searched.
    // With "k1" and then "2", "k1k2k1" becomes "k2" and then "k".
    for (const std::string& secret : secrets) {
        // An empty string is found at position 0 of every block and erasing it removes nothing, so
        // without this check the inner loop would never end.
        if (secret.empty()) continue;
        // The search starts again from the beginning because an erasure can form an occurrence
        // that starts before the erased place. In "aabcbc" the "abc" at 1 goes, and the rest is
        // "abc" at 0.
        for (std::size_t at = block.find(secret); at != std::string::npos; at = block.find(secret)) {
            block.erase(at, secret.size());
        }
    }
    return block;
}

TEST(EraseSecretsTest, SameAsRepeatedSearch) {
    struct Case {
        std::string block;
        std::vector<std::string> secrets;
        std::string expected;
    };
    const Case cases[] = {
        {"pw: abc\r\necho[abc]", {"abc"}, "pw: \r\necho[]"},
        {"aabcbc", {"abc"}, ""},                  // an erasure joins a new occurrence
        {"ababa", {"aba"}, "ba"},                 // overlapping: the first one goes
        {"xaaay", {"aa"}, "xay"},
        {"k1k2k1", {"", "k1", "2"}, "k"},         // empty secrets erase nothing
        {"pw-10.0.0.5 pw-<HOST_ADDRESS>", {"pw-<HOST_ADDRESS>", "pw-10.0.0.5"}, " "},
        {"s", {"secret"}, "s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        std::string block = c.block;
        EraseSecrets(block, c.secrets);
        EXPECT_EQ(block, c.expected);
        // The reference is checked against the hand-written results too, because the random rounds
        // below have nothing else to compare with.
        EXPECT_EQ(block, EraseByRepeatedSearch(c.block, c.secrets));
    }
    // Random blocks over a small alphabet, where erasures join new occurrences often.
    std::mt19937 random(11);
    // The index stays within 0 to 2, so the literal's terminating NUL is never picked.
    auto text = [&](std::size_t size) {
        std::string t;
        for (std::size_t i = 0; i < size; ++i) t += "ab\r"[random() % 3];
        return t;
    };
    for (int round = 0; round < 2000; ++round) {
        // The lengths are 1 to 4, 0 to 2 and 1 to 5, so the second secret is sometimes empty,
        // while blocks have 0 to 59 characters. The generator has a fixed seed and a braced list
        // is evaluated from left to right, so a failing round comes back on the next run.
        const std::vector<std::string> secrets = {text(1 + random() % 4), text(random() % 3), text(1 + random() % 5)};
        const std::string original = text(random() % 60);
        std::string block = original;
        EraseSecrets(block, secrets);
        ASSERT_EQ(block, EraseByRepeatedSearch(original, secrets)) << original;
    }
}

// A router that echoes a large secret-bearing answer must not hold the task
// thread: the erasure is linear in the block.
TEST(EraseSecretsTest, TwoMebibyteBlockInWellUnderASecond) {
    const std::string secret = "Adm1n-s3cret";
    std::string block;
    while (block.size() < (2u << 20)) block += "R1> show run\r\nenable secret " + secret + "\r\n";
    // Nested, so that every erasure joins the next occurrence.
    for (int i = 0; i < 20000; ++i) block += secret.substr(0, 6);
    // The only whole occurrence in the nested part. The loops around it add 20000 copies of
    // "Adm1n-" before and 20000 of "s3cret" behind. Erasing it brings one half from each side
    // together as the next occurrence, and so on for 20001 erasures until nothing of this part is
    // left.
    block += secret;
    for (int i = 0; i < 20000; ++i) block += secret.substr(6);
    block += "R1> ";
    // This thread's own time, so that other load on the machine does not count;
    // the repeated search from the block's start took seconds on this block.
    auto cpuMs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    const double start = cpuMs();
    // The order matters for the expected end: the password goes first, then the words before it,
    // so each "enable secret" line shrinks to its CR LF.
    EraseSecrets(block, {"", secret, "enable secret "});
    const double took = cpuMs() - start;
    RecordProperty("erase_cpu_ms", std::to_string(took));
    EXPECT_LT(took, 1000);
    EXPECT_EQ(block.find(secret), std::string::npos);
    EXPECT_EQ(block.find("enable secret"), std::string::npos);
    // The last 20 characters are "R1> show run" (12), its CR LF (2), the CR LF left of the secret
    // line (2) and the final prompt (4). The nested part between them must have vanished without a
    // trace.
    EXPECT_EQ(block.substr(block.size() - 20), "R1> show run\r\n\r\nR1> ");
}

class ScriptRunnerTest : public TempDirTest {
protected:
    // The list of diverted hosts outlives a test. An entry left behind would make a later divert
    // of the same network run no script, so the list is cleared both before and after each test.
    void SetUp() override {
        TempDirTest::SetUp();
        ResetSettings();
        ClearEntries();
    }
    void TearDown() override {
        ClearEntries();
        ResetSettings();
        TempDirTest::TearDown();
    }
    static void ClearEntries() {
        // Script runs on other threads use the same list, so it is touched only under its lock.
        std::lock_guard<CLock> guard(g_FlowDivisionLock);
        g_FlowDivisionEntries.clear();
    }
    static std::string Log() { return ReadFile("flowdiv.log"); }
};

TEST_F(ScriptRunnerTest, DivertAndCancelAgainstTelnetAndHttpRouters) {
    TelnetRouter router;
    ASSERT_TRUE(router.Start(dir_));
    HttpRouter web;
    ASSERT_TRUE(web.Start(dir_));
    std::string script =
        "Notes for the operator: not sent anywhere.\r\n"
        "<telnet 127.0.0.1:" + std::to_string(router.port()) + ">\r\n\r\n"
        "<<####s3cret-pw####>>\r\n"
        "conf t<<########>>\r\n"
        "<FLOWDIV_CANCEL_KEYWORD>no </FLOWDIV_CANCEL_KEYWORD>ip route <HOST_NETWORK> <HOST_NETMASK> "
        "<NEXTHOP>null0</NEXTHOP>\r\n"
        "exit\r\n";
    ScrambleMarkedSegments(script);  // as the script editor stores it
    // Makes sure the password is no longer readable in the stored script; only then does its
    // arrival in plain text at the router show that the run unscrambled it.
    ASSERT_EQ(script.find("s3cret-pw"), std::string::npos);
    // This part is added after the scrambling, so its marked key stays in plain text. It therefore
    // goes out with its marks, yet the log must still lose the key between them.
    script +=
        "<http 127.0.0.1:" + std::to_string(web.port()) + ">\r\n"
        "GET /<FLOWDIV_ENABLE_KEYWORD>divert</FLOWDIV_ENABLE_KEYWORD>"
        "<FLOWDIV_CANCEL_KEYWORD>release</FLOWDIV_CANCEL_KEYWORD>?host=<HOST_ADDRESS> HTTP/1.0\r\n"
        "X-Key: <<####web-key####>>\r\n"
        "\r\n";
    SetScript(script);

    const uint32_t host = ParseIPv4("10.0.0.5");
    const uint32_t mask = ParseIPv4("255.255.255.0");
    RunFlowDivision(host, mask, 0, std::time(nullptr) + 100);
    // A release time of 0 cancels. The network was diverted by the call above, so the script runs
    // a second time, now with the CANCEL words; without that entry nothing would run.
    RunFlowDivision(host, mask, 0, 0);

    // The routers get the secret in plain text and the keywords replaced.
    EXPECT_EQ(router.Lines(),
              "s3cret-pw\nconf t\nip route 10.0.0.0 255.255.255.0 null0\n"
              "s3cret-pw\nconf t\nno ip route 10.0.0.0 255.255.255.0 null0\n");
    // A passage never stored scrambled is sent as it stands.
    EXPECT_EQ(web.Requests(),
              "GET /divert?host=10.0.0.5 HTTP/1.0\r\nX-Key: <<####web-key####>>\r\n\r\n"
              "GET /release?host=10.0.0.5 HTTP/1.0\r\nX-Key: <<####web-key####>>\r\n\r\n");

    const std::string log = Log();
    const std::vector<std::string> headings = {
        "Telnet : host 10.0.0.5:255.255.255.0", "HTTP : host 10.0.0.5:255.255.255.0",
        "Telnet : host 10.0.0.5:255.255.255.0", "HTTP : host 10.0.0.5:255.255.255.0"};
    // Two runs of two commands give four blocks. The headings do not tell divert from cancel; only
    // the lines sent do.
    EXPECT_EQ(LogHeadings(log), headings);
    // Secrets are nowhere in the log, neither in the sent lines nor in the router's echo.
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("web-key"), std::string::npos) << log;
    // The telnet router repeats what it receives, so the password comes back in its output as well
    // and has to be erased there too.
    EXPECT_NE(log.find("echo[]"), std::string::npos) << log;  // the echoed password line, erased
    EXPECT_NE(log.find("conf t\r\n"), std::string::npos);
    EXPECT_NE(log.find("no ip route 10.0.0.0 255.255.255.0 null0\r\n"), std::string::npos);
    EXPECT_NE(log.find("GET /release?host=10.0.0.5 HTTP/1.0\r\nX-Key: <<########>>\r\n"), std::string::npos);
    EXPECT_EQ(log.find("Notes for the operator"), std::string::npos);
    // A tag left over here would mean that a line was recorded before its keywords were replaced.
    EXPECT_EQ(log.find("FLOWDIV"), std::string::npos);
}

TEST_F(ScriptRunnerTest, SecretHoldingAKeywordIsErasedInItsReplacedForm) {
    TelnetRouter router;
    ASSERT_TRUE(router.Start(dir_));
    std::string script = "<telnet 127.0.0.1:" + std::to_string(router.port()) +
                         ">\r\nenable <<####pw-<HOST_ADDRESS>####>>\r\n";
    ScrambleMarkedSegments(script);
    SetScript(script);
    RunFlowDivision(ParseIPv4("10.0.0.5"), kAllOnes, 0, std::time(nullptr) + 100);
    EXPECT_EQ(router.Lines(), "enable pw-10.0.0.5\n");
    const std::string log = Log();
    EXPECT_EQ(log.find("pw-"), std::string::npos) << log;
    EXPECT_NE(log.find("enable \r\n"), std::string::npos) << log;
}

TEST_F(ScriptRunnerTest, LogBlockFormatAndCommandsThatEndTheRun) {
    // Nothing listens on this port, so each command that runs fails at once and still logs one
    // block. Counting blocks thus counts the commands that ran.
    const std::string refused = "127.0.0.1:" + std::to_string(UnusedPort());
    struct Case {
        const char* name;
        std::string script;
        int blocks;
    };
    const Case cases[] = {
        {"unresolvable second target", "<http " + refused + ">\r\nGET / HTTP/1.0\r\n<telnet 0.0.0.0>\r\nx\r\n<http " +
                                           refused + ">\r\nGET / HTTP/1.0\r\n", 1},
        {"command without a closing bracket", "<telnet " + refused + ">\r\nx\r\n<http " + refused, 1},
        {"no command at all", "ip route <HOST_ADDRESS>\r\n", 0},
        {"empty script", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink("flowdiv.log");
        // Every case diverts the same host. With the entry of the previous case still listed, the
        // request would count as already diverted and no script would run.
        ClearEntries();
        SetScript(c.script);
        RunFlowDivision(ParseIPv4("10.0.0.5"), kAllOnes, 0, std::time(nullptr) + 100);
        EXPECT_EQ(static_cast<int>(LogHeadings(Log()).size()), c.blocks);
    }
    // One block, whole: no time, no word of the direction.
    unlink("flowdiv.log");
    ClearEntries();
    SetScript("<http " + refused + ">\r\nGET / HTTP/1.0\r\n\r\n");
    RunFlowDivision(ParseIPv4("10.0.0.5"), kAllOnes, 0, std::time(nullptr) + 100);
    RunFlowDivision(ParseIPv4("10.0.0.5"), kAllOnes, 0, 0);
    const std::string block = kBlockTop + "Flow Division by HTTP : host 10.0.0.5:255.255.255.255\r\n" + kBlockRule +
                              "!!! error connecting server\r\n";
    // The divert and the cancel must log identical blocks, hence the same text twice.
    EXPECT_EQ(Log(), block + block);
}

TEST_F(ScriptRunnerTest, UnwritableLogLosesTheBlockOnly) {
    // A directory under the log's name makes opening the file for writing fail even for root, whom
    // permission bits would not stop.
    ASSERT_EQ(mkdir("flowdiv.log", 0755), 0);
    HttpRouter web;
    ASSERT_TRUE(web.Start(dir_));
    SetScript("<http 127.0.0.1:" + std::to_string(web.port()) + ">\r\nGET /<HOST_ADDRESS> HTTP/1.0\r\n\r\n");
    RunFlowDivision(ParseIPv4("10.0.0.5"), kAllOnes, 0, std::time(nullptr) + 100);
    // The request still goes out and the host stays listed, so a failed log write affects neither
    // the script nor the entry.
    EXPECT_EQ(web.Requests(), "GET /10.0.0.5 HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(IsFlowDiverted(ParseIPv4("10.0.0.5")));
}

TEST_F(ScriptRunnerTest, OverlappingRunsWriteWholeBlocks) {
    SetScript("<http 127.0.0.1:" + std::to_string(UnusedPort()) + ">\r\n");
    constexpr int kRuns = 20;
    auto worker = [](uint32_t base) {
        for (int i = 0; i < kRuns; ++i) {
            RunFlowDivision(base + htonl(static_cast<uint32_t>(i)), kAllOnes, 0, std::time(nullptr) + 100);
        }
    };
    std::thread a(worker, ParseIPv4("10.1.0.0"));
    std::thread b(worker, ParseIPv4("10.2.0.0"));
    a.join();
    b.join();
    const std::string log = Log();
    EXPECT_EQ(LogHeadings(log).size(), 2u * kRuns);
    // Every block is whole: top line, heading, rule, result, in that order.
    std::size_t at = 0;
    int blocks = 0;
    while (at < log.size()) {
        ASSERT_EQ(log.compare(at, kBlockTop.size(), kBlockTop), 0) << "block " << blocks;
        // The heading's length varies with the host, so the rule is searched for instead of
        // expected at a fixed offset.
        const std::size_t rule = log.find(kBlockRule, at);
        ASSERT_NE(rule, std::string::npos);
        const std::string tail = "!!! error connecting server\r\n";
        ASSERT_EQ(log.compare(rule + kBlockRule.size(), tail.size(), tail), 0);
        // The next block must start exactly behind this result; a stray byte or a piece of the
        // other thread's block fails the check of the top line.
        at = rule + kBlockRule.size() + tail.size();
        ++blocks;
    }
    EXPECT_EQ(blocks, 2 * kRuns);
    std::lock_guard<CLock> guard(g_FlowDivisionLock);
    // Both threads added to one list, and 40 entries show that no insertion was lost.
    EXPECT_EQ(g_FlowDivisionEntries.size(), 2u * kRuns);
}

}  // namespace
