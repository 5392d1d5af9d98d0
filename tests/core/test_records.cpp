/*
 * Checks that host records are picked, ordered and copied as expected, and that settings can
 * change while other threads read them. The selector functions and HostOrder::Current() depend on
 * process-wide settings, which the tests alter through ChangeSettings; an explicit HostOrder{flow,
 * links} needs none. The last test runs one writer against two sorting readers and counts bad
 * observations in an atomic.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "core/records.h"
#include "core/settings.h"

namespace {

// inet_addr yields network byte order, so the raw address value doesn't sort numerically on a
// little-endian machine.
HostRate Host(const char* ip, float in, float out = 0, int32_t tcpIn = 0, int32_t tcpOut = 0, int32_t udp = 0) {
    HostRate h;
    h.address = inet_addr(ip);
    h.flow[0] = in;
    h.flow[1] = out;
    h.links[0] = tcpIn;
    h.links[1] = tcpOut;
    h.links[2] = udp;
    return h;
}

// Settings outlive a single test, so they are reset on both sides: an option left by one test
// would change the selectors and ordering in the next.
class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override { ResetSettings(); }
    void TearDown() override { ResetSettings(); }
};

TEST_F(RecordsTest, SelectorsFollowTheirOption) {
    const float flow[2] = {5.0f, 1.0f};
    const int32_t pps[2] = {7, 3};
    const int32_t links[3] = {1, 2, 4};
    struct Case { int32_t option; float flow; int32_t pps; int32_t links; };
    // Options 0 and 1 pick one figure and 2 adds the first two. Option 3 differs only for links,
    // giving the third alone (4); 4 and values out of range, such as 9 and -1, add everything: 1 +
    // 2 + 4 = 7.
    const Case cases[] = {
        {0, 5.0f, 7, 1}, {1, 1.0f, 3, 2}, {2, 6.0f, 10, 3}, {3, 6.0f, 10, 4},
        {4, 6.0f, 10, 7}, {7, 6.0f, 10, 7}, {9, 6.0f, 10, 7}, {-1, 6.0f, 10, 7},
    };
    for (const Case& c : cases) {
        ChangeSettings([&](Settings& s) { s.CalcOption_Flow = s.CalcOption_PPS = s.CalcOption_Link = c.option; });
        EXPECT_EQ(FlowByCalcOption(flow), c.flow) << c.option;
        EXPECT_EQ(PpsByCalcOption(pps), c.pps) << c.option;
        EXPECT_EQ(LinksByCalcOption(links), c.links) << c.option;
    }
}

TEST_F(RecordsTest, IntegerSumsWrap) {
    const int32_t pps[2] = {INT32_MAX, 1};
    EXPECT_EQ(PpsByCalcOption(pps, 2), INT32_MIN);
    // The total is 2 * (2^31 - 1) + 2 = 2^32, which wraps to 0 in 32 bits.
    const int32_t links[3] = {INT32_MAX, INT32_MAX, 2};
    EXPECT_EQ(LinksByCalcOption(links, 4), 0);
}

TEST_F(RecordsTest, HostOrder) {
    // Equal flow and links: ascending address in host byte order.
    std::vector<HostRate> v = {Host("10.0.0.10", 1), Host("10.0.0.0", 1), Host("10.0.0.2", 1),
                               Host("9.255.255.255", 1)};
    std::sort(v.begin(), v.end(), HostOrder::Current());
    const char* expected[] = {"9.255.255.255", "10.0.0.0", "10.0.0.2", "10.0.0.10"};
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].address, inet_addr(expected[i])) << i;

    // Flow decides first, larger first, by the option.
    HostRate a = Host("1.1.1.1", 5.0f, 1.0f), b = Host("1.1.1.2", 2.0f, 3.0f);
    EXPECT_TRUE((HostOrder{0, 0})(a, b));
    EXPECT_FALSE((HostOrder{1, 0})(a, b));
    EXPECT_TRUE((HostOrder{2, 0})(a, b));  // 6 > 5

    // Links next, signed: a negative figure ranks after 0.
    HostRate neg = Host("1.1.1.1", 1, 0, -5), zero = Host("1.1.1.9", 1);
    EXPECT_TRUE((HostOrder{0, 0})(zero, neg));
    // With option 3 only UDP decides between equal flows.
    HostRate udp = Host("1.1.1.9", 1, 0, 0, 0, 2), tcp = Host("1.1.1.1", 1, 0, 100, 100, 1);
    EXPECT_TRUE((HostOrder{0, 3})(udp, tcp));
    EXPECT_FALSE((HostOrder{0, 4})(udp, tcp));
}

TEST_F(RecordsTest, RuleOrderAndEquality) {
    std::vector<FlowDivisionRule> rules = {{10, 1}, {50, 2}, {20, 3}};
    std::sort(rules.begin(), rules.end());
    EXPECT_EQ(rules[0].threshold, 50);
    EXPECT_EQ(rules[1].threshold, 20);
    EXPECT_EQ(rules[2].threshold, 10);
    // Only the threshold counts for equality; the second value differs here.
    EXPECT_TRUE((FlowDivisionRule{20, 1} == FlowDivisionRule{20, 99}));
}

TEST_F(RecordsTest, HostGroupCopiesAreIndependent) {
    HostGroup g;
    g.hosts = "10.0.0.1\r\n10.0.0.2";
    g.members.push_back(Host("10.0.0.1", 1));
    HostGroup copy = g;
    g.hosts += "\r\n10.0.0.3";
    g.members.clear();
    EXPECT_EQ(copy.hosts, "10.0.0.1\r\n10.0.0.2");
    EXPECT_EQ(copy.members.size(), 1u);
}

TEST_F(RecordsTest, SetTextCutsAndTerminates) {
    char field[8];
    SetText(field, "abcdefghij");
    EXPECT_STREQ(field, "abcdefg");
    // The empty text must overwrite the seven characters left by the previous call.
    SetText(field, "");
    EXPECT_STREQ(field, "");
}

// One thread changes settings while others read them and sort host lists: every
// reader must see whole values and every sort a consistent order.
TEST_F(RecordsTest, SettingsChangeWhileReadersSort) {
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    auto reader = [&] {
        std::mt19937 rng(7);
        while (!done) {
            auto s = CurrentSettings();
            // The writer keeps these two equal in every snapshot.
            if (s->CalcOption_Flow != s->CalcOption_Link || std::string(s->SyslogServer) != std::string(s->Ring_Path)) ++bad;
            std::vector<HostRate> v;
            for (int i = 0; i < 200; ++i) {
                HostRate h;
                h.address = htonl(rng());
                // Small ranges produce many equal flows, so the later sort keys are exercised too.
                h.flow[0] = static_cast<float>(rng() % 10);
                h.flow[1] = static_cast<float>(rng() % 10);
                h.links[2] = static_cast<int32_t>(rng() % 5);
                v.push_back(h);
            }
            // One order serves both the sort and the check. Rereading the options between
            // comparisons could make them inconsistent, which is undefined behaviour in std::sort.
            HostOrder order = HostOrder::Current();
            std::sort(v.begin(), v.end(), order);
            if (!std::is_sorted(v.begin(), v.end(), order)) ++bad;
        }
    };
    std::thread r1(reader), r2(reader);
    for (int i = 0; i < 2000; ++i) {
        // Both pairs change within one call, so no snapshot may show only half of it. For i = 27
        // the options become 2 and the text is 27 times 'b'.
        ChangeSettings([i](Settings& s) {
            s.CalcOption_Flow = s.CalcOption_Link = i % 5;
            std::string text(static_cast<size_t>(i % 200), static_cast<char>('a' + i % 26));
            SetText(s.SyslogServer, text);
            SetText(s.Ring_Path, text);
        });
    }
    // The readers capture locals by reference, so they must be stopped and joined before this
    // scope ends.
    done = true;
    r1.join();
    r2.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
