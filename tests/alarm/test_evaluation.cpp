/*
 * Runs RefreshAndCheck, the evaluation pass, over hand-filled global stores and compares what it
 * leaves behind: the returned rows and labels, the alarms in g_Events, the merged hosts and the
 * jobs on g_TaskThread. A typical test sets thresholds, adds devices without a poll thread, runs
 * one or more passes and takes the queue empty. Since a task thread runs only where a test starts
 * one, requested diverts and releases stay readable as jobs. Time is the pass's argument plus the
 * fixture's clocks, which a test moves by hand. The stores are global, so they are cleared before
 * and after each test.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alarm/evaluation.h"
#include "core/address.h"
#include "core/mono_clock.h"
#include "core/stores.h"
#include "core/thread.h"
#include "device/device.h"
#include "flowdiv/flow_division.h"
#include "tests/alarm/alarm_fixture.h"
#include "tests/core/test_odbc_support.h"
#include "tests/flowdiv/router_peers.h"
#include "tests/support/bounds.h"
#include "tools/fwsim_device.h"
#include "tools/http_peer.h"

namespace {

// The same value to which the fixture sets g_TestNow. The two have to agree, since passes get this
// as their time while deadlines are reckoned on the clock derived from g_TestNow.
constexpr int64_t kNow = 1700000000;
// As a netmask it covers a single host, and it reads the same in either byte order.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// Gives the address in network byte order. Text that is no address would give all ones without any
// error.
uint32_t Ip(const char* text) { return inet_addr(text); }

// Builds a host record with the figures that matter to a test and leaves the others at their
// defaults. Group -1 means that the host is in no group.
HostRate Host(const char* address, float in, float out = 0, int32_t tcpIn = 0, int32_t group = -1) {
    HostRate h;
    h.address = Ip(address);
    h.flow[0] = in;
    h.flow[1] = out;
    h.links[0] = tcpIn;
    h.group = group;
    return h;
}

// The busiest-hosts division over a total of 100 Mbps, for hosts over 15 Mbps.
void UseBusiestHostsDivision(int hosts) {
    // The trigger and the lower limit are texts in the settings, so tests can also leave them
    // empty. The host count and the release time are numbers.
    ChangeSettings([hosts](Settings& s) {
        SetText(s.GlobalFlowDivisionTrigger, "100");
        SetText(s.GlobalFlowDivisionThreshold, "15");
        s.GlobalFlowDivisionHosts = hosts;
        s.GlobalFlowDivisionReleaseTime = 90;
    });
}

// Group 2 "farm": its members over 50 Mbps diverted for 120 s once the group passes its trigger.
void AddFarmGroup(int maxHosts, float trigger) {
    HostGroup group;
    group.group_id = 2;
    SetText(group.group_name, "farm");
    group.max_hosts = maxHosts;
    group.trigger = trigger;
    group.threshold = 50;
    group.release_time = 120;
    // Replaces any group 2 that is there. A test may change trigger and threshold in the store
    // between passes.
    g_HostGroups[2] = group;
}

// The program's database connection to a fresh file with an empty host_rate table.
bool OpenHostRateDatabase(const odbctest::TempDir& dir) {
    // The table is created only if the connection stands. The file lies in the caller's directory,
    // so the caller must disconnect before that directory goes.
    return g_Database.Connect(odbctest::SqliteConnectionString(dir.file("rates.db")).c_str()) &&
           g_Statement.ExecDirect("CREATE TABLE host_rate(address VARCHAR(16), input_bps REAL, output_bps REAL,"
                                  " conn_tcp_in INTEGER, conn_tcp_out INTEGER, conn_udp INTEGER, syn_rate INTEGER,"
                                  " ack_rate INTEGER, udp_rate INTEGER, icmp_rate INTEGER, frag_rate INTEGER,"
                                  " nonip_rate INTEGER, new_tcp_rate INTEGER, new_udp_rate INTEGER)");
}

// A divert or cancel job (release 0), or with `of` the release of that diversion.
struct Job {
    // The order is that of the task arguments, so expected jobs can be written as plain lists. In
    // a divert, release is the absolute time in seconds, not a duration.
    uint32_t address, netmask, nexthop, release;
    uint32_t of = 0;  // generation of the entry a release job erases
    // Compares the generation too: a cancel job and the release of one particular diversion are
    // different jobs even for the same network.
    bool operator==(const Job&) const = default;
};

// Lets a failed comparison print jobs as dotted addresses instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Job& j) {
    return os << "{" << IpToText(j.address) << " " << IpToText(j.netmask) << " " << IpToText(j.nexthop) << " "
              << j.release << " of " << j.of << "}";
}

class Evaluation : public AlarmTest {
protected:
    // The base goes first because it resets the settings; an interval set before it would be lost.
    void SetUp() override {
        AlarmTest::SetUp();
        // Every alarm is kept unless a test asks for the repeat suppression.
        ChangeSettings([](Settings& s) { s.NotifyInterval = 0; });
        Clear();
    }
    // The stores are emptied first, while the fixture's clocks are still installed.
    void TearDown() override {
        Clear();
        AlarmTest::TearDown();
    }
    static void Clear() {
        {
            std::lock_guard<CLock> g(g_DevicesLock);
            // The list owns its devices, so a pointer that AddTestDevice returned ends here at the
            // latest.
            for (DeviceInfo* d : g_Devices) delete d;
            g_Devices.clear();
        }
        {
            std::lock_guard<CLock> g(g_MergedHostsLock);
            g_MergedHosts.clear();
        }
        {
            std::lock_guard<CLock> g(g_FlowDivisionLock);
            g_FlowDivisionEntries.clear();
        }
        g_HostGroups.clear();
        g_HostConfigs.clear();
        g_FlowDivisionRules.clear();
        // Called for its effect: it frees the nodes still queued, so the next test does not find
        // this one's jobs.
        TakeJobs();
    }

    // A device as a poll leaves it; no poll thread.
    static DeviceInfo* AddTestDevice(const char* address, DeviceState state, std::vector<HostRate> hosts = {}) {
        // The new device belongs to g_Devices. A pass that finds it stopped deletes it, after
        // which the returned pointer must not be used.
        auto* d = new DeviceInfo(address, "admin", "secret");
        d->state = state;
        {
            std::lock_guard<CLock> g(d->lock);
            d->hosts = std::move(hosts);
        }
        std::lock_guard<CLock> g(g_DevicesLock);
        g_Devices.push_back(d);
        return d;
    }

    // The jobs the pass queued (no task thread runs in these tests), oldest first.
    static std::vector<Job> TakeJobs() {
        std::vector<Job> jobs;
        // The count is read once and exactly that many tasks are popped, so an empty queue is not
        // asked for one.
        for (int32_t n = g_TaskThread.GetPendingCount(); n > 0; --n) {
            TaskNode* node = g_TaskThread.PopTask();
            // The function tells the two kinds apart, because the fourth argument means different
            // things: the generation for a release job, the release time for a divert, where 0
            // makes it a cancel.
            if (node->function == &FlowDivisionReleaseTask) {
                jobs.push_back({node->args[0], node->args[1], node->args[2], 0, node->args[3]});
            } else {
                EXPECT_EQ(node->function, &FlowDivisionTask);
                jobs.push_back({node->args[0], node->args[1], node->args[2], node->args[3]});
            }
            // A popped node belongs to the caller.
            delete node;
        }
        g_TaskThread.ClearTasks();
        return jobs;
    }

    // What a divert job at kNow would have admitted; gives its generation.
    static uint32_t Divert(const char* address, int64_t release, uint32_t netmask = kAllOnes) {
        // Kept across calls, so each made-up diversion has a generation of its own, the first
        // being 0x80000001.
        static uint32_t generation = 0x80000000u;
        std::lock_guard<CLock> g(g_FlowDivisionLock);
        FlowDivisionEntry e;
        e.address = Ip(address);
        e.netmask = netmask;
        e.nexthop = Ip("192.168.1.1");
        e.start_time = kNow - 100;
        e.release_time = release;
        // The pass goes by this deadline on the monotonic clock, not by release_time. A release of
        // kNow + 100 is due 100 s from the present reading, and kNow - 1 is one second overdue.
        e.deadline = MonotonicSeconds() + (release - kNow);
        e.generation = ++generation;
        g_FlowDivisionEntries.push_back(e);
        return e.generation;
    }

    // Returns a copy taken under the lock, so tests can look through it without holding the lock.
    static std::vector<HostRate> MergedHosts() {
        std::lock_guard<CLock> g(g_MergedHostsLock);
        return g_MergedHosts;
    }

    static void ClearEvents() {
        std::lock_guard<CLock> g(g_EventsLock);
        g_Events.clear();
        // The times of the last alarms go too; otherwise a repeat could still be suppressed by an
        // alarm that is no longer listed.
        g_NotifyLastTimes.clear();
    }
};

TEST_F(Evaluation, NoDevicesGivesEmptyListZeroLabelsAndNoAlarm) {
    // With no devices the totals are 0, which is more than -1. The test stays silent only because
    // a negative threshold, like 0 or a text that is no number, switches its check off.
    ChangeSettings([](Settings& s) {
        SetText(s.Notify_GlobalFlow, "-1");
        SetText(s.Notify_GlobalLink, "0");
        SetText(s.AttackNotify[0], "abc");
    });
    EvaluationDisplay d = RefreshAndCheck(kNow);
    EXPECT_TRUE(d.rows.empty());
    EXPECT_EQ(d.totalLabel, "0.00 / 0.00");
    EXPECT_EQ(d.abnormalLabel, "0 / 0");
    EXPECT_EQ(d.queueLabel, "0 / 0");
    EXPECT_TRUE(EventTexts().empty());
}

TEST_F(Evaluation, DeviceRowsCellsColoursAndStoppedDevicesRemoved) {
    DeviceInfo* a = AddTestDevice("10.1.1.1:80", DeviceState_Alarm);
    {
        std::lock_guard<CLock> g(a->lock);
        a->flow[0] = 12.345f;
        a->flow[1] = 1.5f;
        a->links[0] = 7;
        a->links[1] = -2;
        a->links[2] = 9;
        for (int r = 0; r < RATE_COUNT; ++r) a->rates[r] = 10u + static_cast<uint32_t>(r);
        a->rates[7] = 4000000000u;
    }
    // Deleted by the pass, so it gives no row and the devices around it move together.
    AddTestDevice("10.1.1.2:80", DeviceState_Stopped);
    DeviceInfo* leaving = AddTestDevice("10.1.1.3:80", DeviceState_Alarm);
    // Asked to stop but not yet in the stopped state: it stays in the list until its state says
    // that it has ended.
    leaving->stop = 1;
    struct Case {
        DeviceState state;
        const char* text;
    };
    const Case cases[] = {{DeviceState_Login, "--"},          {DeviceState_BadAddress, "错误"},
                          {DeviceState_Failed, "失败"},       {DeviceState_LoggedIn, "已登陆"},
                          {DeviceState_Running, "运行中"},    {static_cast<DeviceState>(9), "--"}};
    for (const Case& c : cases) AddTestDevice("h", c.state);

    EvaluationDisplay d = RefreshAndCheck(kNow);
    // Two devices in alarm plus one for each case; the stopped one is missing.
    ASSERT_EQ(d.rows.size(), 2u + std::size(cases));
    {
        std::lock_guard<CLock> g(g_DevicesLock);
        ASSERT_EQ(g_Devices.size(), d.rows.size());
        EXPECT_EQ(g_Devices[0], a);
        EXPECT_EQ(g_Devices[1], leaving);
    }
    EXPECT_EQ(d.rows[0].cells[0], "10.1.1.1:80\n用户：admin\n状态：报警");
    // The float nearest to 12.345 is about 12.3450003, so two decimals round it up to 12.35. The
    // negative link count is shown unchanged.
    EXPECT_EQ(d.rows[0].cells[1], "BandWidth :\n\t12.35Mbps in\n\t1.50Mbps out\nLink :\n\t7/-2/9");
    EXPECT_EQ(d.rows[0].cells[2],
              "  Rates-SYN\t: 10\n  Rates-ACK\t: 11\n  Rates-UDP\t: 12\n  Rates-ICMP\t: 13\n  Rates-Frag\t: 14\n"
              "  Rates-NonIP\t: 15\n  Rates-NewTCP\t: 16\n  Rates-NewUDP\t: 4000000000\n");
    // 0x000000FF is red, with the red part in the lowest byte. Rows that are not in alarm carry
    // all bits set as their text colour instead.
    EXPECT_EQ(d.rows[0].textColor, 0x000000FFu);
    EXPECT_EQ(d.rows[0].backgroundColor, 0xFFFFFFFFu);
    // A device that is leaving says so whatever its state; still red while in alarm.
    EXPECT_EQ(d.rows[1].cells[0], "10.1.1.3:80\n用户：admin\n状态：正在退出");
    EXPECT_EQ(d.rows[1].textColor, 0x000000FFu);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(d.rows[2 + i].cells[0], std::string("h\n用户：admin\n状态：") + cases[i].text);
        EXPECT_EQ(d.rows[2 + i].textColor, 0xFFFFFFFFu);
        EXPECT_EQ(d.rows[2 + i].backgroundColor, 0xFFFFFFFFu);
    }
    // Only the first device was given figures, so the total is its own.
    EXPECT_EQ(d.totalLabel, "12.35 / 1.50");
}

TEST_F(Evaluation, DeviceWhosePollThreadEndedIsDeleted) {
    // The short step lets the poll thread notice its stop request soon.
    SetPollStepForTesting(10);
    auto* d = new DeviceInfo("ftp://fw1", "u", "p");  // no http server: the thread waits for its stop
    {
        std::lock_guard<CLock> g(g_DevicesLock);
        g_Devices.push_back(d);
    }
    d->StartTask();
    // Waits up to 3 s, 300 rounds of 10 ms, for the poll thread to reject the address.
    for (int i = 0; i < 300 && d->state != DeviceState_BadAddress; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(d->state, DeviceState_BadAddress);
    EXPECT_EQ(RefreshAndCheck(kNow).rows.at(0).cells[0], "ftp://fw1\n用户：u\n状态：错误");
    // This only asks the threads to end. No pass may run until the state has been read below,
    // since a pass deletes a stopped device and d with it.
    StopDevices();
    for (int i = 0; i < 300 && d->state != DeviceState_Stopped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Put back before the next assertion, which may leave the test.
    SetPollStepForTesting(1000);
    ASSERT_EQ(d->state, DeviceState_Stopped);
    // This pass deletes the device, so d must not be touched from here on.
    EXPECT_TRUE(RefreshAndCheck(kNow).rows.empty());
    std::lock_guard<CLock> g(g_DevicesLock);
    EXPECT_TRUE(g_Devices.empty());
}

TEST_F(Evaluation, MergeAddsFiguresAndKeepsTheLargerLinkCounts) {
    HostRate a = Host("10.0.0.1", 1.5f, 2.0f, 5);
    a.group = 3;
    a.pps[0] = 2000000000;
    a.pps[1] = 7;
    a.links[1] = -4;
    a.links[2] = 10;
    a.rates[0] = 4000000000u;
    a.rates[1] = 1;
    SetText(a.status, "first");
    a.prevFlow = 9;
    HostRate b = Host("10.0.0.9", 0.25f, 1.0f, 8);
    b.group = 4;
    b.pps[0] = 2000000000;
    b.pps[1] = -10;
    b.links[1] = -6;
    b.links[2] = 2;
    b.rates[0] = 500000000u;
    b.rates[1] = 2;
    SetText(b.status, "second");
    b.prevFlow = 1;
    // The second record is added into the first. Flows, packet rates and attack rates are summed,
    // each link count takes the larger value, and address, group, status and prevFlow remain those
    // of the first.
    MergeHostRate(a, b);
    EXPECT_FLOAT_EQ(a.flow[0], 1.75f);
    EXPECT_FLOAT_EQ(a.flow[1], 3.0f);
    // The sum 4000000000 does not fit a signed 32-bit value and becomes 4000000000 - 4294967296 =
    // -294967296.
    EXPECT_EQ(a.pps[0], static_cast<int32_t>(4000000000u));  // wraps
    EXPECT_EQ(a.pps[1], -3);
    EXPECT_EQ(a.links[0], 8);
    // The larger of -4 and -6, so negative counts are compared as signed numbers.
    EXPECT_EQ(a.links[1], -4);
    EXPECT_EQ(a.links[2], 10);
    // 4000000000 + 500000000 = 4500000000, less 4294967296, leaves 205032704.
    EXPECT_EQ(a.rates[0], 205032704u);  // wraps
    EXPECT_EQ(a.rates[1], 3u);
    EXPECT_EQ(a.address, Ip("10.0.0.1"));
    EXPECT_EQ(a.group, 3);
    EXPECT_STREQ(a.status, "first");
    EXPECT_FLOAT_EQ(a.prevFlow, 9);
}

TEST_F(Evaluation, HostOfTwoDevicesIsOneRecordCountedByTheFirstDevice) {
    HostGroup group;
    group.group_id = 7;
    SetText(group.group_name, "web");
    group.total = 99;                 // left over from an earlier pass
    group.members.push_back(Host("1.1.1.1", 1));
    g_HostGroups[7] = group;

    HostRate first = Host("10.0.0.5", 10, 1, 100, 7);
    HostRate second = Host("10.0.0.5", 30, 2, 300, 7);
    SetText(second.status, "<syn");  // only the first report's status counts
    HostRate odd = Host("10.0.0.6", 5, 0, 0, 8);  // a group that does not exist
    SetText(odd.status, "a<b");
    HostRate plain = Host("10.0.0.7", 1);
    SetText(plain.status, "busy");
    AddTestDevice("d1", DeviceState_Running, {first, odd});
    AddTestDevice("d2", DeviceState_Running, {second, plain});

    EvaluationDisplay d = RefreshAndCheck(kNow);
    // The 2 on the left are .6 and .7, whose first reports carry a status. The status of .5 comes
    // only with the second device and is not counted.
    EXPECT_EQ(d.abnormalLabel, "2 / 1");
    std::vector<HostRate> merged = MergedHosts();
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].address, Ip("10.0.0.5"));
    // 10 from the first device and 30 from the second. The link count below is the larger, 300,
    // and not 400.
    EXPECT_FLOAT_EQ(merged[0].flow[0], 40);
    EXPECT_FLOAT_EQ(merged[0].flow[1], 3);
    EXPECT_EQ(merged[0].links[0], 300);
    EXPECT_STREQ(merged[0].status, "");
    EXPECT_EQ(merged[1].address, Ip("10.0.0.6"));
    EXPECT_EQ(merged[2].address, Ip("10.0.0.7"));

    const HostGroup& g = g_HostGroups[7];
    // Started afresh: 10 + 30, without the 99 and the member left in the group before the pass.
    EXPECT_FLOAT_EQ(g.total, 40);
    ASSERT_EQ(g.members.size(), 2u);  // each device's own record
    EXPECT_FLOAT_EQ(g.members[0].flow[0], 10);
    EXPECT_FLOAT_EQ(g.members[1].flow[0], 30);
}

// Many hosts, most of them reported by several devices: the busiest list is
// the plain merge by address, sorted and cut, whether a few or all are kept.
TEST_F(Evaluation, LargeMergeMatchesAMergeByAddress) {
    // A fixed seed, so each run merges the same hosts.
    std::mt19937 random(5);
    std::vector<std::vector<HostRate>> devices(3);
    std::map<uint32_t, HostRate> reference;
    int32_t abnormal = 0;
    for (std::vector<HostRate>& hosts : devices) {
        std::set<uint32_t> reported;
        for (int i = 0; i < 5000; ++i) {
            // Addresses come from a pool of 25 * 256 = 6400, so with three lists of up to 5000
            // many hosts are shared. Flows are multiples of one eighth and therefore exact in a
            // float, which allows the sums to be compared for equality below.
            HostRate h = Host(("10.1." + std::to_string(random() % 25) + "." + std::to_string(random() % 256)).c_str(),
                              static_cast<float>(random() % 1000) / 8, static_cast<float>(random() % 100),
                              static_cast<int32_t>(random() % 50));
            if (random() % 10 == 0) SetText(h.status, "syn");
            if (!reported.insert(h.address).second) continue;  // one report per host and device
            hosts.push_back(h);
            // The first device to report a host decides whether it counts as abnormal; later
            // reports are only merged into its record.
            auto [it, added] = reference.try_emplace(h.address, h);
            if (added) abnormal += h.status[0] != 0;
            else MergeHostRate(it->second, h);
        }
        std::sort(hosts.begin(), hosts.end(), HostOrder::Current());
    }
    for (size_t i = 0; i < devices.size(); ++i)
        AddTestDevice(("d" + std::to_string(i)).c_str(), DeviceState_Running, devices[i]);
    std::vector<HostRate> expected;
    for (const auto& entry : reference) expected.push_back(entry.second);
    // The map runs by address, so the list is sorted as the pass sorts it. Comparing position by
    // position needs an order that also settles hosts with equal figures.
    std::sort(expected.begin(), expected.end(), HostOrder::Current());
    ASSERT_GT(expected.size(), 4000u);

    // First a cut to 50 hosts, then a limit above the number of hosts, which keeps them all.
    for (uint32_t top : {50u, 100000u}) {
        SCOPED_TRACE(top);
        ChangeSettings([top](Settings& s) { s.TopHosts = top; });
        EvaluationDisplay d = RefreshAndCheck(kNow);
        // The same number for both limits: abnormal hosts are counted before the list is cut.
        EXPECT_EQ(d.abnormalLabel, std::to_string(abnormal) + " / 0");
        std::vector<HostRate> merged = MergedHosts();
        ASSERT_EQ(merged.size(), std::min<size_t>(top, expected.size()));
        for (size_t i = 0; i < merged.size(); ++i) {
            ASSERT_EQ(merged[i].address, expected[i].address) << i;
            ASSERT_EQ(merged[i].flow[0], expected[i].flow[0]) << i;
            ASSERT_EQ(merged[i].flow[1], expected[i].flow[1]) << i;
            ASSERT_EQ(merged[i].links[0], expected[i].links[0]) << i;
        }
    }
}

TEST_F(Evaluation, BusiestHostsAreCutToTopHostsAndKeepPrevFlow) {
    ChangeSettings([](Settings& s) { s.TopHosts = 2; });
    // Threshold 5 Mbps, release after 60 s.
    g_FlowDivisionRules = {{5, 60}};  // a host whose inbound figure falls is requested
    DeviceInfo* dev = AddTestDevice("d", DeviceState_Running,
                                    {Host("10.0.0.3", 10, 0, 5), Host("10.0.0.1", 30), Host("10.0.0.4", 10, 0, 6),
                                     Host("10.0.0.2", 20)});
    RefreshAndCheck(kNow);
    std::vector<HostRate> merged = MergedHosts();
    ASSERT_EQ(merged.size(), 2u);
    // The device listed its hosts unsorted; the pass ordered them by their inbound figure, 30
    // before 20.
    EXPECT_EQ(merged[0].address, Ip("10.0.0.1"));
    EXPECT_EQ(merged[1].address, Ip("10.0.0.2"));
    EXPECT_FLOAT_EQ(merged[0].prevFlow, 30);  // rising: takes the new figure
    EXPECT_FLOAT_EQ(merged[1].prevFlow, 20);
    EXPECT_TRUE(TakeJobs().empty());

    // The next poll: .2 falls from the 20 it kept, .1 drops out of the busiest.
    {
        std::lock_guard<CLock> g(dev->lock);
        // New records start with prevFlow 0, as after a real poll. The earlier figure of a host
        // comes from the merged list of the pass before.
        dev->hosts = {Host("10.0.0.2", 18), Host("10.0.0.3", 10, 0, 5), Host("10.0.0.1", 1)};
    }
    RefreshAndCheck(kNow + 1);
    merged = MergedHosts();
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].address, Ip("10.0.0.2"));
    EXPECT_FLOAT_EQ(merged[0].prevFlow, 18);
    EXPECT_EQ(merged[1].address, Ip("10.0.0.3"));
    // 18 is less than the 20 kept for .2 and still over 5, so it is requested for 60 s from this
    // pass at kNow + 1. .3 was not in the last list, so its 10 counts as a rise from 0.
    EXPECT_EQ(TakeJobs(), (std::vector<Job>{{Ip("10.0.0.2"), kAllOnes, 0, kNow + 61}}));

    // .1 comes back below its old 30 but without it: rising from the device's 0.
    {
        std::lock_guard<CLock> g(dev->lock);
        dev->hosts = {Host("10.0.0.1", 28)};
    }
    RefreshAndCheck(kNow + 2);
    merged = MergedHosts();
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_FLOAT_EQ(merged[0].prevFlow, 28);
    EXPECT_TRUE(TakeJobs().empty());
}

TEST_F(Evaluation, SummaryChecksUseDeviceTotalsAndListTheBusiestHosts) {
    ChangeSettings([](Settings& s) {
        s.TopHosts = 1;
        SetText(s.Notify_GlobalFlow, "100");
        SetText(s.Notify_GlobalPPS, "1000");
        SetText(s.Notify_GlobalLink, "299");
        SetText(s.AttackNotify[0], "10");   // SYN: over
        SetText(s.AttackNotify[1], "-1");   // ACK: never
        SetText(s.AttackNotify[2], "x");    // UDP: off
        SetText(s.AttackNotify[3], "21");   // ICMP: equal is not over
        // Its sum, 3000000000, does not fit a signed 32-bit value, so both the comparison and the
        // text need a wider or unsigned type.
        SetText(s.AttackNotify[6], "5");    // NewTCP: a sum above 2^31
    });
    DeviceInfo* a = AddTestDevice("10.1.1.1:80", DeviceState_Running, {Host("10.0.0.1", 60, 1, 3)});
    DeviceInfo* b = AddTestDevice("10.1.1.2:80", DeviceState_Running, {Host("10.0.0.2", 5, 2, 4)});
    for (DeviceInfo* d : {a, b}) {
        std::lock_guard<CLock> g(d->lock);
        // Two devices make 151 Mbps. The hosts add up to only 65, below the threshold of 100, so
        // the alarm shows that the devices' own totals are used. The packet rate sums to 1000,
        // which equals its threshold and stays silent.
        d->flow[0] = 75.5f;
        d->pps[0] = 500;
        // The summary takes the larger count, 300, which is just over 299. A sum would have read
        // 400.
        d->links[0] = d == a ? 100 : 300;
        d->rates[0] = 6;
        d->rates[1] = 4000000000u;
        d->rates[2] = 1;
        d->rates[3] = d == a ? 10 : 11;
        d->rates[6] = 1500000000u;
    }
    EvaluationDisplay d = RefreshAndCheck(kNow);
    EXPECT_EQ(d.totalLabel, "151.00 / 0.00");
    // Every device is listed, but with TopHosts 1 only the busiest host.
    const std::string tail = "\nDevice List :\n10.1.1.1:80\n10.1.1.2:80\nHosts List :\n  10.0.0.1 : 60.00/1.00 Mbps, 3/0/0 cn\n";
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{
                                "Devices Summary is over-flowed to 151.00Mbps" + tail,
                                "Devices Summary is over-linked to 300" + tail,
                                "Devices Summary is SYN over-rated to 12 " + tail,
                                "Devices Summary is NewTCP over-rated to 3000000000 " + tail,
                            }));

    // Figures above 0 with thresholds that switch the checks off.
    ClearEvents();
    ChangeSettings([](Settings& s) {
        SetText(s.Notify_GlobalFlow, "");
        SetText(s.Notify_GlobalPPS, "-5");
        SetText(s.Notify_GlobalLink, "links");
        SetText(s.AttackNotify[0], "0");
        SetText(s.AttackNotify[6], "");
    });
    RefreshAndCheck(kNow + 1);
    EXPECT_TRUE(EventTexts().empty());

    // TopHosts 0: nothing is tested host by host and no host line is listed.
    ChangeSettings([](Settings& s) {
        s.TopHosts = 0;
        // Now 1000 is over the threshold. The host of 60 Mbps would be over the host threshold of
        // 1 as well, but with an empty list no host is checked.
        SetText(s.Notify_GlobalPPS, "999");
        SetText(s.Notify_HostFlow, "1");
    });
    RefreshAndCheck(kNow + 2);
    EXPECT_TRUE(MergedHosts().empty());
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{"Devices Summary is over-rated to 1000\nDevice List :"
                                                      "\n10.1.1.1:80\n10.1.1.2:80\nHosts List :\n"}));
}

TEST_F(Evaluation, HostChecksTakeTheHostsOwnThresholdsFirst) {
    ChangeSettings([](Settings& s) {
        // Option 2 makes the flow of a host the sum of both directions, here 40 + 20 = 60 and 30 +
        // 20 = 50.
        s.CalcOption_Flow = 2;  // in + out
        SetText(s.Notify_HostFlow, "100");
        SetText(s.Notify_HostPPS, "50");
        SetText(s.Notify_HostLink, "20");
        SetText(s.AttackNotify[0], "-3");    // never
        SetText(s.AttackNotify[4], "1000");
    });
    HostRate own = Host("10.0.0.1", 40, 20);  // 60: over its own 50, under the global 100
    own.pps[0] = 40;                          // over its own 30
    // The global threshold of 20 would raise an alarm; the host's own 30 replaces it and keeps it
    // silent.
    own.links[0] = 25;                        // under its own 30
    // Close to the largest 32-bit value, yet silent, because the negative threshold switches this
    // check off for the host as well.
    own.rates[0] = 4294967290u;
    own.rates[4] = 500;                       // over its own 100
    HostConfig cfg;
    cfg.address = own.address;
    cfg.flow_notify = 50;
    cfg.pps_notify = 30;
    cfg.link_notify = 30;
    cfg.attack_notify[4] = 100;
    g_HostConfigs[cfg.address] = cfg;

    HostRate global = Host("10.0.0.2", 30, 20);  // 50: under the global 100
    // This figure and the two below are each one over the global threshold.
    global.pps[0] = 51;
    global.links[0] = 21;
    global.rates[4] = 1001;
    HostConfig unset;  // all 0: the global thresholds hold
    unset.address = global.address;
    g_HostConfigs[unset.address] = unset;

    AddTestDevice("d", DeviceState_Running, {own, global});
    RefreshAndCheck(kNow);
    // Hosts come in the order of the list, the busiest first, and within a host flow, packets,
    // links and attack rates follow each other.
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{
                                "Host 10.0.0.1 is over-flowed to 60.00Mbps",
                                "Host 10.0.0.1 is over-rated to 40PPS",
                                "Host 10.0.0.1 is Frag over-rate attack to 500 pps",
                                "Host 10.0.0.2 is over-rated to 51PPS",
                                "Host 10.0.0.2 is over-linked to 21",
                                "Host 10.0.0.2 is Frag over-rate attack to 1001 pps",
                            }));
}

TEST_F(Evaluation, SingleHostDivisionActsWhenTheInboundBandwidthFalls) {
    HostConfig cfg;
    cfg.address = Ip("10.0.0.1");
    cfg.netmask = Ip("255.255.255.0");
    cfg.nexthop = Ip("192.168.1.1");
    cfg.flow_division = 100;
    cfg.release_time = 600;
    g_HostConfigs[cfg.address] = cfg;
    // Falls together with the first host in every poll below but is not diverted. Having its own
    // division threshold also keeps it away from the general rule, although 180 is over 50.
    HostConfig noRelease = cfg;  // a division threshold without a release time
    noRelease.address = Ip("10.0.0.2");
    noRelease.release_time = 0;
    g_HostConfigs[noRelease.address] = noRelease;
    g_FlowDivisionRules = {{50, 60}};  // would match both
    DeviceInfo* dev = AddTestDevice("d", DeviceState_Running);
    // Replaces the host list as a poll would, with fresh records whose prevFlow is back at its
    // default.
    auto poll = [&](float first, float second) {
        std::lock_guard<CLock> g(dev->lock);
        dev->hosts = {Host("10.0.0.1", first), Host("10.0.0.2", second)};
    };

    // Rising from poll to poll: never diverted.
    for (float f : {150.f, 200.f, 200.f}) {
        // The third poll repeats 200: an equal figure is no fall either.
        poll(f, f);
        RefreshAndCheck(kNow);
    }
    EXPECT_TRUE(TakeJobs().empty());
    // Falling, still over: diverted with the host's own mask, next hop and time.
    poll(180, 180);
    RefreshAndCheck(kNow);
    // Only the first host, for 600 s from the pass. 180 is below the previous 200 and still over
    // its threshold of 100.
    EXPECT_EQ(TakeJobs(), (std::vector<Job>{{cfg.address, cfg.netmask, cfg.nexthop, kNow + 600}}));
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{"Flow HostDivision ENABLED for host 10.0.0.1, over-flowed "
                                                      "to 180.00Mbps, release time 600"}));
    // The same poll again: no new figure, nothing done.
    RefreshAndCheck(kNow + 1);
    EXPECT_TRUE(TakeJobs().empty());
    // Falling below the host's own threshold: not diverted.
    poll(90, 90);
    RefreshAndCheck(kNow + 2);
    // 90 is a fall and over the general rule's 50, but the host's own 100 decides and the rule is
    // not tried.
    EXPECT_TRUE(TakeJobs().empty());
}

TEST_F(Evaluation, FirstMatchingRuleRequestsTheHostOnce) {
    // Turns the repeat suppression on, which the fixture had switched off.
    ChangeSettings([](Settings& s) { s.NotifyInterval = 300; });
    // Pairs of threshold and release time. 250 is not over 300 but over 200, 100 and 50; 200
    // stands first among these, so the release time is 20.
    g_FlowDivisionRules = {{300, 10}, {200, 20}, {100, 30}, {50, 40}, {0, 50}, {60, 0}};
    HostRate grouped = Host("10.0.0.2", 250, 0, 0, 1);
    DeviceInfo* dev = AddTestDevice("d", DeviceState_Running, {Host("10.0.0.1", 260), grouped});
    RefreshAndCheck(kNow);
    {
        std::lock_guard<CLock> g(dev->lock);
        // The grouped host falls from 250 to 240 and gets no job, since these rules leave the
        // members of a group alone.
        dev->hosts = {Host("10.0.0.1", 250), Host("10.0.0.2", 240, 0, 0, 1)};
    }
    RefreshAndCheck(kNow);
    const uint32_t h = Ip("10.0.0.1");
    // The later rules would queue the same divert again.
    EXPECT_EQ(TakeJobs(), (std::vector<Job>{{h, kAllOnes, 0, kNow + 20}}));
    // The three alarms share one key: the repeats are dropped.
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{"Flow Division ENABLED for host 10.0.0.1, over-flowed to "
                                                      "250.00Mbps, release time 20"}));
}

TEST_F(Evaluation, GroupDivisionRequestsTheBusiestMembersOverTheThreshold) {
    AddFarmGroup(2, 300);
    std::vector<HostRate> members;
    for (int i = 1; i <= 5; ++i) {
        std::string a = "10.2.0." + std::to_string(i);
        // 61 to 65 Mbps, so all five are over the threshold of 50 and the total of 315 is over the
        // trigger of 300. Only the limit of two hosts decides how many are requested.
        members.push_back(Host(a.c_str(), 60.f + static_cast<float>(i), 0, 0, 2));
    }
    AddTestDevice("d", DeviceState_Running, members);  // total 315
    RefreshAndCheck(kNow);
    EXPECT_EQ(TakeJobs(), (std::vector<Job>{{Ip("10.2.0.5"), kAllOnes, 0, kNow + 120},
                                            {Ip("10.2.0.4"), kAllOnes, 0, kNow + 120}}));
    EXPECT_EQ(EventTexts(),
              (std::vector<std::string>{
                  "Flow HostDivision ENABLED for group farm, host 10.2.0.5, over-flowed to 65.00Mbps, release time 120",
                  "Flow HostDivision ENABLED for group farm, host 10.2.0.4, over-flowed to 64.00Mbps, release time 120",
              }));

    struct Case {
        const char* name;
        float trigger, threshold;
        const char* diverted;
        size_t jobs;
    };
    // Both limits must be exceeded, not just reached: 315 against 315 and 64 against 64 give
    // nothing. The walk from the busiest member down stops at one already diverted, so with .5
    // diverted no other is requested, and with .4 diverted only .5 is.
    const Case cases[] = {
        {"threshold 0", 300, 0, nullptr, 0},
        {"total not over the trigger", 315, 50, nullptr, 0},
        {"the busiest is diverted", 300, 50, "10.2.0.5", 0},
        {"a lower member is diverted", 300, 50, "10.2.0.4", 1},
        {"the second is not over the threshold", 300, 64, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_HostGroups[2].trigger = c.trigger;
        g_HostGroups[2].threshold = c.threshold;
        {
            std::lock_guard<CLock> g(g_FlowDivisionLock);
            // The queued diverts are never run here, so the only entries are those from Divert in
            // an earlier case.
            g_FlowDivisionEntries.clear();
        }
        // Released far in the future, so that no release job is counted among the diverts.
        if (c.diverted) Divert(c.diverted, kNow + 1000);
        RefreshAndCheck(kNow);
        // Taking the jobs also empties the queue; a divert left waiting would keep the next case
        // from queuing the same host.
        EXPECT_EQ(TakeJobs().size(), c.jobs);
    }
}

TEST_F(Evaluation, BusiestHostsDivisionWhileTheTotalIsOverTheTrigger) {
    UseBusiestHostsDivision(2);
    // Sets no division threshold of its own, yet its netmask and next hop are used when the host
    // is diverted for the global total.
    HostConfig cfg;
    cfg.address = Ip("10.0.0.2");
    cfg.netmask = Ip("255.255.0.0");
    cfg.nexthop = Ip("172.16.0.1");
    g_HostConfigs[cfg.address] = cfg;
    DeviceInfo* dev = AddTestDevice("d", DeviceState_Running,
                                    {Host("10.0.0.1", 50), Host("10.0.0.2", 40), Host("10.0.0.3", 30)});
    {
        std::lock_guard<CLock> g(dev->lock);
        // One over the trigger of 100. This device total stays for all the cases below, which
        // change the trigger and the hosts instead.
        dev->flow[0] = 101;
    }
    RefreshAndCheck(kNow);
    // The third host is over 15 Mbps as well but beyond the limit of two. Both get the global
    // release time of 90 s.
    EXPECT_EQ(TakeJobs(), (std::vector<Job>{{Ip("10.0.0.1"), kAllOnes, 0, kNow + 90},
                                            {cfg.address, cfg.netmask, cfg.nexthop, kNow + 90}}));
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{
                                "Flow Division Enable for host 10.0.0.1, for GLOBAL SUMMARY overflowed",
                                "Flow Division Enable for host 10.0.0.2, for GLOBAL SUMMARY overflowed",
                            }));

    struct Case {
        const char* name;
        const char* trigger;
        const char* lower;
        int32_t hosts;
        std::vector<HostRate> list;
        const char* diverted;
        size_t jobs;
    };
    // A grouped or already diverted host at the top ends the walk, so .2 is not reached in those
    // two cases. 40 against a lower limit of 40 is not over it. An empty lower limit counts as 0,
    // so even 0.01 Mbps is over it, while an empty trigger switches the division off.
    const Case cases[] = {
        {"total not over the trigger", "101", "15", 2, {Host("10.0.0.1", 50)}, nullptr, 0},
        {"no trigger", "", "15", 2, {Host("10.0.0.1", 50)}, nullptr, 0},
        {"no hosts to divert", "100", "15", 0, {Host("10.0.0.1", 50)}, nullptr, 0},
        {"negative host count", "100", "15", -1, {Host("10.0.0.1", 50)}, nullptr, 0},
        {"grouped host on top", "100", "15", 2, {Host("10.0.0.1", 50, 0, 0, 4), Host("10.0.0.2", 40)}, nullptr, 0},
        {"busiest diverted already", "100", "15", 2, {Host("10.0.0.1", 50), Host("10.0.0.2", 40)}, "10.0.0.1", 0},
        {"second under the lower limit", "100", "40", 3, {Host("10.0.0.1", 50), Host("10.0.0.2", 40)}, nullptr, 1},
        {"empty lower limit", "100", "", 3, {Host("10.0.0.1", 50), Host("10.0.0.2", 0.01f)}, nullptr, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangeSettings([&](Settings& s) {
            SetText(s.GlobalFlowDivisionTrigger, c.trigger);
            SetText(s.GlobalFlowDivisionThreshold, c.lower);
            s.GlobalFlowDivisionHosts = c.hosts;
        });
        {
            std::lock_guard<CLock> g(dev->lock);
            dev->hosts = c.list;
        }
        {
            std::lock_guard<CLock> g(g_FlowDivisionLock);
            g_FlowDivisionEntries.clear();
        }
        if (c.diverted) Divert(c.diverted, kNow + 1000);
        // The diversion made above keeps the busiest host counted as diverted during this pass.
        RefreshAndCheck(kNow);
        EXPECT_EQ(TakeJobs().size(), c.jobs);
    }
}

TEST_F(Evaluation, DiversionsWhoseTimeIsUpAreReleasedOnce) {
    const uint32_t first = Divert("10.0.0.1", kNow - 1, Ip("255.255.255.0"));
    const uint32_t second = Divert("10.0.0.2", kNow);  // released at the next pass, not this one
    Divert("10.0.0.3", kNow + 50);
    EvaluationDisplay d = RefreshAndCheck(kNow);
    // Three diversions are listed and one release is queued. An entry stays in the list until its
    // release job has run, which does not happen in this test.
    EXPECT_EQ(d.queueLabel, "3 / 1");
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{"Flow Division CANCELED for host 10.0.0.1"}));

    // The first release has not run yet: it is not queued again.
    g_TestNow = kNow + 1;
    // The clock was moved together with the argument, because the deadline is checked on the
    // clock. One second after its release time the second diversion is due.
    d = RefreshAndCheck(kNow + 1);
    EXPECT_EQ(d.queueLabel, "3 / 2");
    g_TestNow = kNow + 2;
    d = RefreshAndCheck(kNow + 2);
    EXPECT_EQ(d.queueLabel, "3 / 2");
    // Each release job carries the netmask, next hop and generation of its entry, and it is queued
    // once although three passes ran.
    EXPECT_EQ(TakeJobs(), (std::vector<Job>{{Ip("10.0.0.1"), Ip("255.255.255.0"), Ip("192.168.1.1"), 0, first},
                                            {Ip("10.0.0.2"), kAllOnes, Ip("192.168.1.1"), 0, second}}));
}

// A release job erases the diversion it was queued for, not a later one of the same network.
TEST_F(Evaluation, ReleaseJobErasesOnlyItsOwnDiversion) {
    const uint32_t old = Divert("10.0.0.1", kNow - 1);
    RefreshAndCheck(kNow);
    std::vector<Job> jobs = TakeJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].of, old);
    // The old diversion went meanwhile (a manual cancel) and the host was diverted anew.
    RunFlowDivision(Ip("10.0.0.1"), kAllOnes, 0, 0);
    // Run directly, not through the queue: a release time of 0 cancels and any other time diverts.
    // The new entry gets a new generation.
    RunFlowDivision(Ip("10.0.0.1"), kAllOnes, 0, kNow + 600);
    // Address and netmask match the new diversion but the generation does not, so the entry stays.
    // The job still ends with 0.
    EXPECT_EQ(FlowDivisionReleaseTask(jobs[0].address, jobs[0].netmask, jobs[0].nexthop, jobs[0].of), 0);
    EXPECT_TRUE(IsFlowDiverted(Ip("10.0.0.1")));
    // Its own release job does erase it.
    uint32_t current = 0;
    {
        std::lock_guard<CLock> g(g_FlowDivisionLock);
        ASSERT_EQ(g_FlowDivisionEntries.size(), 1u);
        // The program chose this number, so the test has to read it from the entry.
        current = g_FlowDivisionEntries.front().generation;
    }
    EXPECT_NE(current, old);
    FlowDivisionReleaseTask(Ip("10.0.0.1"), kAllOnes, 0, current);
    EXPECT_FALSE(IsFlowDiverted(Ip("10.0.0.1")));
}

// While a divert waits on the queue, no pass queues it again.
TEST_F(Evaluation, QueuedDivertIsNotQueuedAgain) {
    UseBusiestHostsDivision(1);
    AddFarmGroup(1, 100);
    g_FlowDivisionRules = {{100, 60}};
    DeviceInfo* dev = AddTestDevice("d", DeviceState_Running);
    auto poll = [&](float single) {
        std::lock_guard<CLock> g(dev->lock);
        // Each host can be asked for by its own route: the grouped one at 150 by its group's
        // trigger of 100, the single one as the busiest host under the total of 500.
        dev->hosts = {Host("10.2.0.1", 150, 0, 0, 2), Host("10.0.0.9", single)};
        dev->flow[0] = 500;
    };
    poll(300);
    RefreshAndCheck(kNow);
    // The group's and the busiest hosts' diverts wait; falling twice, the
    // single host's rule would queue its divert again.
    for (float single : {250.f, 200.f}) {
        // 300, 250, 200: each poll is a fall and over the rule's 100.
        poll(single);
        RefreshAndCheck(kNow + 1);
    }
    // Both jobs date from the first pass, as their release times show. The group's request comes
    // before the one for the busiest hosts.
    EXPECT_EQ(TakeJobs(), (std::vector<Job>{{Ip("10.2.0.1"), kAllOnes, 0, kNow + 120},
                                            {Ip("10.0.0.9"), kAllOnes, 0, kNow + 90}}));

    // A cancel queued after a divert makes a new divert worth queuing.
    StartFlowDivision(Ip("10.0.0.9"), kAllOnes, 0, kNow + 10);
    // The result tells whether the divert was queued. One for the same host is already waiting, so
    // this one is dropped despite its later release time.
    EXPECT_FALSE(StartFlowDivision(Ip("10.0.0.9"), kAllOnes, 0, kNow + 20));
    StartFlowDivision(Ip("10.0.0.9"), kAllOnes, 0, 0);
    EXPECT_TRUE(StartFlowDivision(Ip("10.0.0.9"), kAllOnes, 0, kNow + 30));
    // The first divert, the cancel and the divert after it.
    EXPECT_EQ(TakeJobs().size(), 3u);
}

TEST_F(Evaluation, ReleaseDeadlinesFollowTheMonotonicClock) {
    const struct {
        const char* name;
        int64_t wallStep;
    } cases[] = {{"wall clock stepped back an hour", -3600}, {"wall clock stepped forward an hour", 3600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are set back for each case, so the deadline starts from the same reading.
        g_TestNow = kNow;
        g_TestWallSteps = 0;
        {
            std::lock_guard<CLock> g(g_FlowDivisionLock);
            g_FlowDivisionEntries.clear();
        }
        Divert("10.0.0.1", kNow + 100);
        // The step, then the monotonic clock runs on to the release time.
        g_TestNow += c.wallStep;
        // Recording the step here cancels it out of the monotonic clock: an hour back gives (kNow
        // - 3600) - (-3600) = kNow.
        g_TestWallSteps += c.wallStep;
        for (int64_t t : {0, 50, 100}) {
            // By the wall clock, the diversion would be overdue at once after the forward step and
            // an hour late after the backward one. At 100 s the deadline is just reached and not
            // yet passed.
            g_TestNow = kNow + c.wallStep + t;
            RefreshAndCheck(g_TestNow);
            EXPECT_TRUE(TakeJobs().empty()) << t;
        }
        g_TestNow = kNow + c.wallStep + 101;
        RefreshAndCheck(g_TestNow);
        // One second past the deadline the release is queued, whichever way the wall clock went.
        EXPECT_EQ(TakeJobs().size(), 1u);
    }
}

// A router that takes 2 s per script: two diversions run out together, the
// attack on one goes on and diverts it anew while its release still waits.
TEST_F(Evaluation, SlowRouterHearsOneReleasePerDiversionAndTheNewOneStays) {
    using namespace std::chrono_literals;
    TelnetRouter router;
    ASSERT_TRUE(router.Start(m_Dir, "Router ready\r\n", 2));
    // For a divert the router receives the line "divert" with the address, for a release "cancel"
    // with the address, so its record shows which jobs ran and in what order.
    SetScript("<telnet 127.0.0.1:" + std::to_string(router.port()) +
              ">\r\n<FLOWDIV_ENABLE_KEYWORD>divert</FLOWDIV_ENABLE_KEYWORD>"
              "<FLOWDIV_CANCEL_KEYWORD>cancel</FLOWDIV_CANCEL_KEYWORD> <HOST_ADDRESS>\r\nexit\r\n");
    // Gives the host a division of its own, which fires when its inbound figure falls while still
    // over 100.
    HostConfig cfg;
    cfg.address = Ip("10.0.0.1");
    cfg.netmask = kAllOnes;
    cfg.flow_division = 100;
    cfg.release_time = 600;
    g_HostConfigs[cfg.address] = cfg;
    // Queued in this order: while the router is busy with .2, the release of .1 has to wait.
    Divert("10.0.0.2", kNow - 1);
    Divert("10.0.0.1", kNow - 1);
    DeviceInfo* dev = AddTestDevice("d", DeviceState_Running, {Host("10.0.0.1", 300)});
    // From here a real task thread takes the jobs, so the queue cannot be inspected until it is
    // stopped.
    ASSERT_NE(g_TaskThread.StartThread(), nullptr);

    // A pass every 250 ms, each a second later on the test's clocks.
    const std::string expected = "cancel 10.0.0.2\ncancel 10.0.0.1\ndivert 10.0.0.1\n";
    int64_t divertedAt = 0;
    // At least four passes, so that the third with its falling figure takes place. Then it goes on
    // until the router has received as many bytes as expected, for 80 passes or about 20 s at
    // most.
    for (int i = 0; i < 80 && (i < 4 || router.Lines().size() < expected.size()); ++i) {
        if (i == 2) {
            std::lock_guard<CLock> g(dev->lock);
            dev->hosts = {Host("10.0.0.1", 250)};  // falling, still over: diverted anew
            // Remembered because the release time of the new diversion counts from this pass.
            divertedAt = g_TestNow;
        }
        RefreshAndCheck(g_TestNow);
        std::this_thread::sleep_for(250ms);
        ++g_TestNow;
    }
    for (int i = 0; i < 4; ++i, ++g_TestNow) RefreshAndCheck(g_TestNow);  // nothing more to release
    // The last job may still wait after the passes; up to 20 s are given for the queue to empty.
    for (int i = 0; i < 400 && g_TaskThread.GetPendingCount() > 0; ++i) std::this_thread::sleep_for(50ms);
    g_TaskThread.Stop();
    EXPECT_EQ(router.Lines(), expected);
    {
        // The late release of .1 ran before the new divert and carries the old generation, so the
        // one remaining entry is the new diversion.
        std::lock_guard<CLock> g(g_FlowDivisionLock);
        ASSERT_EQ(g_FlowDivisionEntries.size(), 1u);
        EXPECT_EQ(g_FlowDivisionEntries.front().address, Ip("10.0.0.1"));
        EXPECT_EQ(g_FlowDivisionEntries.front().release_time, divertedAt + 600);
    }
    // Listed for its full time, then released once.
    g_TestNow = divertedAt + 600;
    RefreshAndCheck(g_TestNow);
    EXPECT_TRUE(TakeJobs().empty());
    g_TestNow = divertedAt + 601;
    // The second pass at the same time must not queue the release again.
    RefreshAndCheck(g_TestNow);
    RefreshAndCheck(g_TestNow);
    EXPECT_EQ(TakeJobs().size(), 1u);
}

// Figures that nobody has measured for the poll interval plus 30 s add
// nothing to the pass; the device's row stays.
TEST_F(Evaluation, DarkDeviceLeavesTotalsChecksDiversionsAndRows) {
    odbctest::TempDir dir;
    ASSERT_TRUE(OpenHostRateDatabase(dir));
    ChangeSettings([](Settings& s) {
        // With 10 s between polls, figures count up to an age of 10 + 30 = 40 s. The cases below
        // try 40 and 41.
        s.DeviceQueryInterval = 10;
        SetText(s.Notify_HostFlow, "100");
        SetText(s.Notify_GlobalFlow, "100");
        SetText(s.GlobalFlowDivisionTrigger, "100");
        s.GlobalFlowDivisionHosts = 1;
        s.GlobalFlowDivisionReleaseTime = 90;
    });
    DeviceInfo* live = AddTestDevice("live", DeviceState_Running, {Host("10.0.0.1", 5)});
    DeviceInfo* dark = AddTestDevice("dark", DeviceState_Failed, {Host("10.0.0.2", 300)});
    {
        std::lock_guard<CLock> g(dark->lock);
        dark->flow[0] = 300;
    }
    // Counted and uncounted ages alternate, so the test also shows a device coming back after its
    // silence and dropping out again.
    const struct {
        int64_t silentSeconds;
        bool counted;
    } cases[] = {{41, false}, {0, true}, {40, true}, {3600, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.silentSeconds);
        // Both times are on the fixture's monotonic clock, which stands still here, so the ages
        // are exact.
        live->lastAnswerMs = MonotonicMs();
        dark->lastAnswerMs = MonotonicMs() - c.silentSeconds * 1000;
        ClearEvents();
        // Makes the batch due at this pass, although all cases run at the same time.
        g_LastHostRateWrite = 0;
        EvaluationDisplay d = RefreshAndCheck(kNow);
        // Waits for the queued rows, so that the query sees everything this pass wrote.
        g_Database.Flush();
        auto rows = odbctest::QueryRows(g_Database.Handle(), "SELECT address FROM host_rate");
        // Emptied for the next case, whose rows are compared as a complete list.
        ASSERT_TRUE(g_Statement.ExecDirect("DELETE FROM host_rate"));
        std::vector<std::string> addresses;
        for (const auto& row : rows) addresses.push_back(row[0]);

        ASSERT_EQ(d.rows.size(), 2u);
        EXPECT_NE(d.rows[1].cells[0].find("失败"), std::string::npos);
        if (c.counted) {
            EXPECT_EQ(d.totalLabel, "300.00 / 0.00");
            EXPECT_EQ(MergedHosts().size(), 2u);
            EXPECT_EQ(EventTexts().size(), 3u);  // host, summary, division
            EXPECT_EQ(TakeJobs().size(), 1u);
            // The silent host appears twice: once in the batch and once for its division request.
            EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.2"}));
        } else {
            // Only the silent device had a total; the live one was given a host but no total, so 0
            // remains.
            EXPECT_EQ(d.totalLabel, "0.00 / 0.00");
            ASSERT_EQ(MergedHosts().size(), 1u);
            EXPECT_EQ(MergedHosts()[0].address, Ip("10.0.0.1"));
            EXPECT_TRUE(EventTexts().empty());
            EXPECT_TRUE(TakeJobs().empty());
            EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.1"}));
        }
    }
    // Closed before the directory with the database file goes at the end of the test.
    g_Database.Disconnect();
    g_LastHostRateWrite = 0;
}

// The batch holds every reported host, not only the busiest; a division adds its host's row.
TEST_F(Evaluation, HostRowsGoToTheDatabase) {
    odbctest::TempDir dir;
    ASSERT_TRUE(OpenHostRateDatabase(dir));
    g_LastHostRateWrite = 0;
    ChangeSettings([](Settings& s) {
        // The merged list holds a single host, so the other rows can only come from the full set
        // of reports.
        s.TopHosts = 1;
        SetText(s.GlobalFlowDivisionTrigger, "10");
        s.GlobalFlowDivisionHosts = 1;
    });
    // .3 has no traffic but one link and therefore gets a row; .4 has neither and is left out.
    AddTestDevice("d1", DeviceState_Running, {Host("10.0.0.1", 50), Host("10.0.0.3", 0, 0, 1), Host("10.0.0.4", 0)});
    DeviceInfo* d2 = AddTestDevice("d2", DeviceState_Running, {Host("10.0.0.1", 25), Host("10.0.0.2", 0.5f)});
    {
        std::lock_guard<CLock> g(d2->lock);
        // One over the trigger of 10, so the busiest host is requested and gets its extra row.
        d2->flow[0] = 11;
    }
    RefreshAndCheck(kNow);
    // 59 s after the first batch is too soon for the next. The division would add a row again if
    // its divert were not still in the queue.
    RefreshAndCheck(kNow + 59);  // no batch yet; the busiest host's divert waits still: no row
    g_Database.Flush();
    auto rows = odbctest::QueryRows(g_Database.Handle(), "SELECT address, input_bps FROM host_rate");
    g_Database.Disconnect();
    g_LastHostRateWrite = 0;
    // 75 is the merged figure of .1, 50 from one device and 25 from the other.
    const std::vector<std::pair<std::string, double>> expected = {
        {"10.0.0.1", 75}, {"10.0.0.2", 0.5}, {"10.0.0.3", 0},  // the batch: every host with traffic or links
        {"10.0.0.1", 75}};                                     // the division request's row
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], expected[i].first) << i;
        EXPECT_DOUBLE_EQ(std::stod(rows[i][1]), expected[i].second) << i;
    }
}

// A summary alarm by SMS to a gateway that trickles its reply a byte at a time
// holds the pass, on the window's thread, for the SMS bound at most.
TEST_F(Evaluation, SmsSummaryAlarmToATricklingGatewayEndsThePassInTime) {
    using namespace std::chrono_literals;
    // Declared before the gateway, whose handler refers to it until the gateway is gone.
    PeerLog log;
    HttpPeer gateway([&](const PeerRequest& r) {
        log.Add(r);
        return TrickledAcceptance();
    });
    ASSERT_TRUE(gateway.Start());
    ChangeSettings([&](Settings& s) {
        SetText(s.Notify_GlobalFlow, "100");
        // Mode 4 sends this alarm by SMS. The call is made inside the pass, so a slow gateway
        // delays RefreshAndCheck itself.
        s.NotifyMode_GlobalFlow = 4;
        SetText(s.SMS_Gateway, "127.0.0.1:" + std::to_string(gateway.Port()));
    });
    DeviceInfo* d = AddTestDevice("10.1.1.1:80", DeviceState_Running, {Host("10.0.0.1", 150)});
    {
        std::lock_guard<CLock> g(d->lock);
        d->flow[0] = 150;
    }
    std::chrono::steady_clock::duration took;
    {
        // Ends a pass that hangs by stopping the gateway after 25 s, so the test fails instead of
        // blocking.
        Watchdog watchdog(25s, [&] { gateway.Stop(); });
        auto start = std::chrono::steady_clock::now();
        RefreshAndCheck(kNow);
        took = std::chrono::steady_clock::now() - start;
    }
    // One request: a reply that does not finish is not followed by a second attempt.
    EXPECT_EQ(log.Count(), 1u);
    EXPECT_LT(took, 13s);
    ASSERT_EQ(EventTexts().size(), 1u);
    // Compares the 44 characters of the first line up to the unit; the device and host lists
    // follow it.
    EXPECT_EQ(EventTexts()[0].substr(0, 44), "Devices Summary is over-flowed to 150.00Mbps");
}

// Real poll threads against simulated devices: rows, the merge of a host that
// both devices report, and totals that match the devices' own.
TEST_F(Evaluation, PolledDevicesAreShownAndMerged) {
    SetPollStepForTesting(10);
    FwSimOptions o;
    o.devices = 2;
    o.hosts = 5;
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    // Gives the second device one known host, .1, which the first device reports too. Its inbound
    // 1.00 is added to the other figure, while its link count of 99999 replaces a smaller one.
    sim.Device(1).SetStatusBody(
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<status_host>\n"
        "<host><type>host</type><address>10.0.0.1</address><input_bps>1.00</input_bps><input_pps>5</input_pps>"
        "<output_bps>0.50</output_bps><output_pps>4</output_pps><tcp_conn_in>99999</tcp_conn_in>"
        "<tcp_conn_out>1</tcp_conn_out><udp_conn>1</udp_conn><status></status></host>\n"
        "<host><type>total</type><input_bps>1.00</input_bps><input_pps>5</input_pps><output_bps>0.50</output_bps>"
        "<output_pps>4</output_pps><tcp_conn_in>99999</tcp_conn_in><tcp_conn_out>1</tcp_conn_out>"
        "<udp_conn>1</udp_conn></host>\n</status_host>\n");
    std::vector<std::string> addresses;
    for (int i = 0; i < 2; ++i) {
        addresses.push_back("127.0.0.1:" + std::to_string(sim.Device(i).Port()));
        AddDevice(addresses.back().c_str(), "admin", "admin");
    }
    auto running = [] {
        // The list lock is taken before each device's lock, here and in the sums below; two
        // threads taking them in opposite orders could block each other.
        std::lock_guard<CLock> g(g_DevicesLock);
        for (DeviceInfo* d : g_Devices) {
            std::lock_guard<CLock> dg(d->lock);
            // The running state alone is not enough; a device also needs its first host list
            // before a pass can show it.
            if (d->state != DeviceState_Running || d->hosts.empty()) return false;
        }
        return true;
    };
    // Polls for up to 5 s, 500 rounds of 10 ms.
    for (int i = 0; i < 500 && !running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(running());

    EvaluationDisplay d = RefreshAndCheck(kNow);
    ASSERT_EQ(d.rows.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(d.rows[i].cells[0], addresses[i] + "\n用户：admin\n状态：运行中");
    float in = 0, out = 0, first = 0;
    {
        std::lock_guard<CLock> g(g_DevicesLock);
        for (DeviceInfo* dev : g_Devices) {
            std::lock_guard<CLock> dg(dev->lock);
            in += dev->flow[0];
            out += dev->flow[1];
        }
        std::lock_guard<CLock> dg(g_Devices[0]->lock);
        for (const HostRate& h : g_Devices[0]->hosts)
            if (h.address == Ip("10.0.0.1")) first = h.flow[0];
    }
    char label[64];
    // Adds up as floats and prints with two decimals, so rounding matches that of the label.
    snprintf(label, sizeof label, "%.2f / %.2f", static_cast<double>(in), static_cast<double>(out));
    EXPECT_EQ(d.totalLabel, label);
    std::vector<HostRate> merged = MergedHosts();
    // The first device's five hosts; the only host of the second is among them.
    EXPECT_EQ(merged.size(), 5u);
    auto shared = std::find_if(merged.begin(), merged.end(), [](const HostRate& h) { return h.address == Ip("10.0.0.1"); });
    ASSERT_NE(shared, merged.end());
    EXPECT_FLOAT_EQ(shared->flow[0], first + 1.0f);
    EXPECT_EQ(shared->links[0], 99999);
    StopDevices();
    SetPollStepForTesting(1000);
}

// The poll threads replace a device's totals and hosts together under its lock;
// every pass must see one poll's figures, never a mix.
TEST_F(Evaluation, PassSeesEachDevicesTotalsAndHostsFromOnePoll) {
    std::vector<DeviceInfo*> devices = {AddTestDevice("d1", DeviceState_Running),
                                        AddTestDevice("d2", DeviceState_Running)};
    std::atomic<bool> done{false};
    std::vector<std::thread> polls;
    for (size_t k = 0; k < devices.size(); ++k) {
        polls.emplace_back([&, k] {
            DeviceInfo* d = devices[k];
            // n runs from 1 to 50 and begins again. Each host brings 1 Mbps and the device total
            // is n, so within one poll the total equals the number of hosts.
            for (int n = 1; !done; n = n % 50 + 1) {
                std::vector<HostRate> hosts;
                for (int i = 0; i < n; ++i) {
                    // The device number is part of the address, so no host is reported by both
                    // devices and none is merged.
                    std::string a = "10." + std::to_string(k) + ".0." + std::to_string(i + 1);
                    hosts.push_back(Host(a.c_str(), 1));
                }
                // The list is built before the lock is taken; list and totals then change under
                // one hold of it, which is what a pass relies on.
                std::lock_guard<CLock> g(d->lock);
                d->hosts = std::move(hosts);
                d->flow[0] = static_cast<float>(n);
                d->links[0] = n;
            }
        });
    }
    // Above the 2 * 50 hosts possible, so none is cut and the merged list can stand for all
    // reports.
    ChangeSettings([](Settings& s) { s.TopHosts = 200; });
    for (int pass = 0; pass < 300; ++pass) {
        EvaluationDisplay d = RefreshAndCheck(kNow + pass);
        float total = 0;
        // With 7 and 12 hosts both sides must read 19.00. A pass that took 7 hosts but the total
        // of the next poll would show 20.00 instead.
        for (const HostRate& h : MergedHosts()) total += h.flow[0];
        char expected[64];
        snprintf(expected, sizeof expected, "%.2f / 0.00", static_cast<double>(total));
        ASSERT_EQ(d.totalLabel, expected) << "pass " << pass;
    }
    done = true;
    // The threads use done and devices by reference, so they have to end before these go out of
    // scope.
    for (std::thread& t : polls) t.join();
}

}  // namespace
