// Diverted-host list: admission of divert and cancel requests, the queries,
// and the jobs that the task thread runs.
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/address.h"
#include "core/settings.h"
#include "core/thread.h"
#include "flowdiv/flow_division.h"
#include "router_peers.h"

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

class FlowDivisionTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ResetSettings();
        ClearEntries();
        // A refused connection logs one block at once, so every script run shows in the log.
        SetScript("<http 127.0.0.1:" + std::to_string(UnusedPort()) + ">\r\nGET / HTTP/1.0\r\n\r\n");
    }
    void TearDown() override {
        ClearEntries();
        ResetSettings();
        TempDirTest::TearDown();
    }
    static void ClearEntries() {
        std::lock_guard<CLock> guard(g_FlowDivisionLock);
        g_FlowDivisionEntries.clear();
    }
    static std::vector<FlowDivisionEntry> Entries() {
        std::lock_guard<CLock> guard(g_FlowDivisionLock);
        return {g_FlowDivisionEntries.begin(), g_FlowDivisionEntries.end()};
    }
};

TEST_F(FlowDivisionTest, AdmissionByNetworkDecidesListAndScript) {
    const uint32_t mask24 = ParseIPv4("255.255.255.0");
    struct Step {
        const char* host;
        uint32_t mask;
        int64_t release;
        std::vector<std::string> listAfter;  // "address/mask" in list order
        const char* logged;                  // heading of the block it logs, or null
    };
    const int64_t later = std::time(nullptr) + 100;
    const Step steps[] = {
        {"10.0.0.5", mask24, later, {"10.0.0.5/255.255.255.0"}, "HTTP : host 10.0.0.5:255.255.255.0"},
        // Same network under its own mask: already diverted, nothing runs.
        {"10.0.0.7", mask24, later, {"10.0.0.5/255.255.255.0"}, nullptr},
        // 10.0.0.5/32 names another network than 10.0.0.0/24.
        {"10.0.0.5", kAllOnes, later, {"10.0.0.5/255.255.255.0", "10.0.0.5/255.255.255.255"},
         "HTTP : host 10.0.0.5:255.255.255.255"},
        // Cancel of something never diverted.
        {"10.0.0.9", kAllOnes, 0, {"10.0.0.5/255.255.255.0", "10.0.0.5/255.255.255.255"}, nullptr},
        // Another host of the diverted network releases it, and the script runs for that host.
        {"10.0.0.7", mask24, 0, {"10.0.0.5/255.255.255.255"}, "HTTP : host 10.0.0.7:255.255.255.0"},
        {"10.0.0.7", mask24, 0, {"10.0.0.5/255.255.255.255"}, nullptr},
    };
    std::vector<std::string> expectedLog;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.host) + (step.release ? " divert" : " cancel"));
        RunFlowDivision(ParseIPv4(step.host), step.mask, 0, step.release);
        std::vector<std::string> list;
        for (const FlowDivisionEntry& e : Entries()) {
            std::string text = IpToText(e.address);  // one shared buffer per thread
            text += "/";
            text += IpToText(e.netmask);
            list.push_back(text);
        }
        EXPECT_EQ(list, step.listAfter);
        if (step.logged) expectedLog.push_back(step.logged);
        EXPECT_EQ(LogHeadings(ReadFile("flowdiv.log")), expectedLog);
    }
}

TEST_F(FlowDivisionTest, AdmittedEntryKeepsItsRequestAndTimes) {
    const int64_t before = std::time(nullptr);
    RunFlowDivision(ParseIPv4("10.0.0.5"), kAllOnes, ParseIPv4("10.1.1.1"), before + 300);
    // A second divert of the same network keeps the first one's times.
    RunFlowDivision(ParseIPv4("10.0.0.5"), kAllOnes, 0, before + 900);
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].address, ParseIPv4("10.0.0.5"));
    EXPECT_EQ(entries[0].nexthop, ParseIPv4("10.1.1.1"));
    EXPECT_GE(entries[0].start_time, before);
    EXPECT_LE(entries[0].start_time, static_cast<int64_t>(std::time(nullptr)));
    EXPECT_EQ(entries[0].release_time, before + 300);
    // The entry is listed although the router could not be reached.
    EXPECT_NE(ReadFile("flowdiv.log").find("!!! error connecting server"), std::string::npos);
}

TEST_F(FlowDivisionTest, QueriesCompareTheAddressAlone) {
    RunFlowDivision(ParseIPv4("10.0.0.5"), ParseIPv4("255.255.255.0"), 0, std::time(nullptr) + 100);
    EXPECT_TRUE(FlowDivisionHasEntry(ParseIPv4("10.0.0.5"), false));
    EXPECT_FALSE(FlowDivisionHasEntry(ParseIPv4("10.0.0.5"), true));
    EXPECT_FALSE(FlowDivisionHasEntry(ParseIPv4("10.0.0.7"), false));  // same network, other address
    EXPECT_TRUE(IsFlowDiverted(ParseIPv4("10.0.0.5")));
    EXPECT_FALSE(IsFlowDiverted(ParseIPv4("10.0.0.7")));
}

TEST(FlowDivisionEntryTest, EqualWhenNetworksUnderOwnMasksMatch) {
    const uint32_t m24 = ParseIPv4("255.255.255.0");
    const FlowDivisionEntry a{ParseIPv4("10.0.0.5"), m24, 0, 0, 1};
    EXPECT_TRUE(a == (FlowDivisionEntry{ParseIPv4("10.0.0.200"), m24, 0, 0, 1}));
    EXPECT_FALSE(a == (FlowDivisionEntry{ParseIPv4("10.0.0.5"), kAllOnes, 0, 0, 1}));
    EXPECT_FALSE(a == (FlowDivisionEntry{ParseIPv4("10.0.1.5"), m24, 0, 0, 1}));
}

// Waits (bounded) until the task thread has drained its queue.
bool WaitQueueEmpty() {
    for (int i = 0; i < 200; ++i) {
        if (g_TaskThread.GetPendingCount() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

TEST_F(FlowDivisionTest, QueuedJobsRunOnTheTaskThreadWithLow32BitReleaseTime) {
    ASSERT_NE(g_TaskThread.StartThread(), nullptr);
    const int64_t far = (int64_t{1} << 32) + 1234;  // beyond the queue's 32 bits
    StartFlowDivision(ParseIPv4("10.0.0.5"), kAllOnes, 0, far);
    StartFlowDivision(ParseIPv4("10.0.0.6"), kAllOnes, 0, 1700000000);
    ASSERT_TRUE(WaitQueueEmpty());
    // The last job may be running still: wait for its entry.
    for (int i = 0; i < 200 && Entries().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].release_time, 1234);
    EXPECT_EQ(entries[1].release_time, 1700000000);

    // A cancel travels as 0 and releases the host.
    StartFlowDivision(ParseIPv4("10.0.0.5"), kAllOnes, 0, 0);
    for (int i = 0; i < 200 && Entries().size() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].address, ParseIPv4("10.0.0.6"));
    g_TaskThread.Stop();
    EXPECT_EQ(LogHeadings(ReadFile("flowdiv.log")).size(), 3u);
}

}  // namespace
