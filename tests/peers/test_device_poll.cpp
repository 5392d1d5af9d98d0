// Device poll threads against the device simulator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "alarm/evaluation.h"
#include "alarm/notify.h"
#include "core/config.h"
#include "core/mono_clock.h"
#include "core/settings.h"
#include "core/stores.h"
#include "device/device.h"
#include "tests/support/bounds.h"
#include "tests/support/private_names.h"
#include "tests/support/proxy_variables.h"
#include "tools/fwsim_device.h"
#include "tools/http_peer.h"

namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class DevicePoll : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        SetPollStepForTesting(10);
        {
            std::lock_guard<CLock> g(g_EventsLock);
            g_Events.clear();
            g_NotifyLastTimes.clear();
        }
        char dir[] = "/tmp/ostiv-poll-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_Dir = dir;
        ASSERT_NE(getcwd(m_OldDir, sizeof m_OldDir), nullptr);
        ASSERT_EQ(chdir(dir), 0);  // ostiv.log of device alarms goes here
    }
    void TearDown() override {
        {
            std::lock_guard<CLock> g(g_DevicesLock);
            for (DeviceInfo* d : g_Devices) delete d;
            g_Devices.clear();
        }
        SetPollStepForTesting(1000);
        SetDarkGraceForTesting(30000);
        ASSERT_EQ(chdir(m_OldDir), 0);
        ASSERT_EQ(system(("rm -rf '" + m_Dir + "'").c_str()), 0);
    }

    static std::string Address(FwSimDevice& d) { return "127.0.0.1:" + std::to_string(d.Port()); }
    static DeviceInfo* At(size_t i) {
        std::lock_guard<CLock> g(g_DevicesLock);
        return i < g_Devices.size() ? g_Devices[i] : nullptr;
    }
    static size_t Count() {
        std::lock_guard<CLock> g(g_DevicesLock);
        return g_Devices.size();
    }
    static size_t HostCount(DeviceInfo* d) {
        std::lock_guard<CLock> g(d->lock);
        return d->hosts.size();
    }

    std::string m_Dir;
    char m_OldDir[4096];
};

TEST_F(DevicePoll, EitherLoginPathAndEitherStatusPage) {
    for (int login : {1, 2})
        for (int status : {1, 2}) {
            FwSimOptions o;
            o.hosts = 12;
            o.loginPaths = login;
            o.statusPaths = status;
            FwSim sim(o);
            ASSERT_TRUE(sim.Start());
            AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
            DeviceInfo* d = At(0);
            ASSERT_TRUE(WaitFor([&] { return d->state == DeviceState_Running; }))
                << "login " << login << " status " << status << " state " << d->state;
            {
                std::lock_guard<CLock> g(d->lock);
                ASSERT_EQ(d->hosts.size(), 12u);
                EXPECT_TRUE(std::is_sorted(d->hosts.begin(), d->hosts.end(), HostOrder::Current()));
                EXPECT_GT(d->flow[0], 0);  // totals element read
            }
            // The session cookie of the login reached the status page.
            EXPECT_EQ(sim.Device(0).Counters().statusRefused, 0);
            EXPECT_NE(sim.Device(0).LastCookieHeader().find("FWSESSION="), std::string::npos);
            StopDevices(Address(sim.Device(0)).c_str());
            ASSERT_TRUE(WaitFor([&] { return d->state == DeviceState_Stopped; }));
            std::lock_guard<CLock> g(g_DevicesLock);
            delete g_Devices[0];
            g_Devices.clear();
        }
}

TEST_F(DevicePoll, ThreeDevicesRunWithTheirHostLists) {
    FwSimOptions o;
    o.devices = 3;
    o.hosts = 25;
    o.changing = true;
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    for (int i = 0; i < 3; ++i) AddDevice(Address(sim.Device(i)).c_str(), "admin", "admin");
    ASSERT_EQ(Count(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        DeviceInfo* d = At(i);
        ASSERT_TRUE(WaitFor([&] { return d->state == DeviceState_Running && HostCount(d) == 25; }))
            << i;
        std::lock_guard<CLock> g(d->lock);
        // Each device reports its own hosts (10.<device>.0.x).
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&d->hosts[0].address)[1], i);
    }
}

TEST_F(DevicePoll, FailedLoginIsRetriedAfterThirtySteps) {
    FwSimOptions o;
    o.loginPaths = 0;  // both paths answer 404
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
    DeviceInfo* d = At(0);
    auto& c = sim.Device(0).Counters();
    ASSERT_TRUE(WaitFor([&] { return c.loginRequests >= 2; }));
    auto first = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitFor([&] { return d->state == DeviceState_Failed; }));
    ASSERT_TRUE(WaitFor([&] { return c.loginRequests >= 4; }));
    // Thirty 10 ms steps between the two attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - first, 250ms);
    EXPECT_EQ(c.logins, 0);
    EXPECT_EQ(c.statusServed, 0);
}

TEST_F(DevicePoll, WrongPasswordFailsOnBothPaths) {
    FwSim sim(FwSimOptions{});
    ASSERT_TRUE(sim.Start());
    AddDevice(Address(sim.Device(0)).c_str(), "admin", "wrong&param_password=admin");
    DeviceInfo* d = At(0);
    ASSERT_TRUE(WaitFor([&] { return sim.Device(0).Counters().badLogins >= 2; }));
    EXPECT_TRUE(WaitFor([&] { return d->state == DeviceState_Failed; }));
    EXPECT_EQ(sim.Device(0).Counters().logins, 0);
}

TEST_F(DevicePoll, StoppedDevicesEndWithinAboutASecond) {
    SetPollStepForTesting(1000);
    FwSimOptions o;
    o.loginPaths = 0;
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
    AddDevice("ftp://10.0.0.1/", "admin", "admin");
    DeviceInfo* failed = At(0);
    DeviceInfo* bad = At(1);
    ASSERT_TRUE(WaitFor([&] { return failed->state == DeviceState_Failed; }));
    ASSERT_TRUE(WaitFor([&] { return bad->state == DeviceState_BadAddress; }));
    EXPECT_EQ(bad->Address(), "ftp://10.0.0.1/");  // no http server: left as entered
    auto start = std::chrono::steady_clock::now();
    StopDevices(Address(sim.Device(0)).c_str());
    StopDevices("FTP://10.0.0.1/");
    EXPECT_TRUE(WaitFor([&] {
        return failed->state == DeviceState_Stopped && bad->state == DeviceState_Stopped;
    }, 2500ms));
    // The stop wakes the 1000 ms waits at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
}

// A device whose server accepts the login and never answers: replacing it,
// stopping it and deleting it each end its request at once.
TEST_F(DevicePoll, DeviceWhoseServerHangsIsReplacedStoppedAndDeletedAtOnce) {
    FwSimOptions o;
    o.delayMs = 60000;
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    FwSimCounters& seen = sim.Device(0).Counters();
    const std::string address = Address(sim.Device(0));
    auto timed = [](const std::function<void()>& step) {
        auto start = std::chrono::steady_clock::now();
        step();
        return std::chrono::steady_clock::now() - start;
    };

    AddDevice(address.c_str(), "admin", "admin");
    ASSERT_TRUE(WaitFor([&] { return seen.loginRequests >= 1; }));
    EXPECT_LT(timed([&] { AddDevice(address.c_str(), "admin", "admin"); }), 400ms);
    ASSERT_EQ(Count(), 1u);

    DeviceInfo* d = At(0);
    ASSERT_TRUE(WaitFor([&] { return seen.loginRequests >= 2; }));
    EXPECT_LT(timed([&] {
        StopDevices(address.c_str());
        ASSERT_TRUE(WaitFor([&] { return d->state == DeviceState_Stopped; }, 2000ms));
    }), 400ms);
    EXPECT_EQ(seen.loginRequests, 2);  // the second login path was never tried

    AddDevice(address.c_str(), "admin", "admin");
    ASSERT_TRUE(WaitFor([&] { return seen.loginRequests >= 3; }));
    EXPECT_LT(timed([&] {
        std::lock_guard<CLock> g(g_DevicesLock);
        delete g_Devices[0];
        g_Devices.clear();
    }), 400ms);
}

// Writing the settings at exit stops every device: all are told first, so
// forty devices, half of them inside a request to a hanging server and half
// waiting for their next poll, stop in about the time of one.
TEST_F(DevicePoll, SavingTheSettingsStopsManyDevicesSideBySide) {
    SetPollStepForTesting(1000);
    FwSimOptions hang;
    hang.devices = 20;
    hang.delayMs = 60000;
    FwSim hanging(hang);
    FwSimOptions answer;
    answer.devices = 20;
    FwSim answering(answer);
    ASSERT_TRUE(hanging.Start());
    ASSERT_TRUE(answering.Start());
    for (int i = 0; i < 20; ++i) {
        AddDevice(Address(hanging.Device(i)).c_str(), "admin", "admin");
        AddDevice(Address(answering.Device(i)).c_str(), "admin", "admin");
    }
    ASSERT_TRUE(WaitFor([&] {
        for (int i = 0; i < 20; ++i)
            if (hanging.Device(i).Counters().loginRequests < 1 || At(2 * i + 1)->state != DeviceState_Running)
                return false;
        return true;
    }, 10000ms));

    InstallDeviceConfigOps();
    SetModuleDirForTest(m_Dir + "/");
    auto start = std::chrono::steady_clock::now();
    SaveConfig("config.ini");
    auto took = std::chrono::steady_clock::now() - start;
    SetModuleDirForTest("");
    InstallConfigDeviceOps(ConfigDeviceOps{});
    EXPECT_LT(took, 700ms);
    EXPECT_EQ(Count(), 0u);
    std::string written;
    if (FILE* f = fopen((m_Dir + "/config.ini").c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) written.append(buf, n);
        fclose(f);
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_NE(written.find("device = " + Address(hanging.Device(i)) + ", admin, "), std::string::npos) << i;
        EXPECT_NE(written.find("device = " + Address(answering.Device(i)) + ", admin, "), std::string::npos) << i;
    }
}

// A status page that trickles a byte every 2.5 s, never 3000 ms without
// progress, ends the request at its bound in all (30 s, scaled to 20%: 6 s).
// The few bytes read are no page: the device logs in again.
TEST_F(DevicePoll, TrickledStatusPageEndsTheRequestAtItsBound) {
    ScaledRequestLimits scaled(20);
    FwSimOptions o;
    o.pieceSize = 1;
    o.pieceDelayMs = 2500;
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    FwSimCounters& seen = sim.Device(0).Counters();
    AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
    ASSERT_TRUE(WaitFor([&] { return seen.statusServed >= 1; }));
    auto served = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return seen.loginRequests >= 2; }, 12000ms));
    auto took = std::chrono::steady_clock::now() - served;
    EXPECT_GE(took, 5900ms);
    EXPECT_LT(took, 9000ms);
    EXPECT_EQ(HostCount(At(0)), 0u);
}

// A simulated device of four hosts and an SMS gateway that trickles its
// reply, so a poll thread that raises an SMS alarm stays inside the call.
struct DeviceWithTrickledSms {
    DeviceWithTrickledSms() : sim([] {
        FwSimOptions o;
        o.hosts = 4;
        return o;
    }()), gateway([this](const PeerRequest& r) {
        smsLog.Add(r);
        return TrickledAcceptance();
    }) {}
    // Starts both peers; the device's flow alarm then goes by SMS to the gateway.
    bool Start() {
        if (!sim.Start() || !gateway.Start()) return false;
        ChangeSettings([this](Settings& s) {
            s.NotifyInterval = 0;
            s.DeviceQueryInterval = 3600;
            SetText(s.Notify_DeviceFlow, "1.5");
            s.NotifyMode_DeviceFlow = 4;
            SetText(s.SMS_Gateway, Gateway());
        });
        return true;
    }
    std::string Gateway() const { return "127.0.0.1:" + std::to_string(gateway.Port()); }
    FwSim sim;
    PeerLog smsLog;
    HttpPeer gateway;
};

// At exit the settings are written before any poll thread is waited for: with
// one inside an SMS alarm to a gateway that trickles its reply, config.ini is
// there at once, and SaveConfig returns within the SMS bound (10 s).
TEST_F(DevicePoll, SavingTheSettingsWritesTheFileBeforeWaitingForAnAlarm) {
    DeviceWithTrickledSms peers;
    ASSERT_TRUE(peers.Start());
    FwSim& sim = peers.sim;
    PeerLog& smsLog = peers.smsLog;
    HttpPeer& gateway = peers.gateway;
    const std::string address = Address(sim.Device(0));
    AddDevice(address.c_str(), "admin", "admin");
    ASSERT_TRUE(WaitFor([&] { return smsLog.Count() >= 1; }));  // the poll thread is inside the SMS

    InstallDeviceConfigOps();
    SetModuleDirForTest(m_Dir + "/");
    const std::string path = m_Dir + "/config.ini";
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> saved{false};
    Clock::time_point start = Clock::now(), written{}, returned{};
    std::string content;
    std::thread watcher([&] {
        while (!saved && Clock::now() - start < 20s) {
            std::ifstream f(path, std::ios::binary);
            if (f) {  // renamed into place whole
                written = Clock::now();
                std::stringstream text;
                text << f.rdbuf();
                content = text.str();
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    {
        Watchdog watchdog(25s, [&] { gateway.Stop(); });
        SaveConfig("config.ini");
        returned = Clock::now();
        saved = true;
    }
    watcher.join();
    SetModuleDirForTest("");
    InstallConfigDeviceOps(ConfigDeviceOps{});

    EXPECT_EQ(Count(), 0u);
    ASSERT_NE(written, Clock::time_point{}) << "config.ini not written";
    EXPECT_LT(written - start, 1s);
    EXPECT_LT(written, returned);  // seen while SaveConfig still waited
    EXPECT_LT(returned - start, 13s);
    EXPECT_NE(content.find("device = " + address + ", admin, "), std::string::npos);
}

// A poll that raises its three device alarms by SMS to a gateway that trickles
// its reply: stopping the device waits for the one call under way only, and
// the alarms after it are recorded without a call, named in ostiv.log.
TEST_F(DevicePoll, StoppingADeviceInAChainOfAlarmCallsWaitsForOneCall) {
    DeviceWithTrickledSms peers;
    ASSERT_TRUE(peers.Start());
    FwSim& sim = peers.sim;
    PeerLog& smsLog = peers.smsLog;
    HttpPeer& gateway = peers.gateway;
    ChangeSettings([](Settings& s) {
        SetText(s.Notify_DevicePPS, "1");
        SetText(s.Notify_DeviceLink, "1");
        s.NotifyMode_DevicePPS = s.NotifyMode_DeviceLink = 4;
    });
    AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
    ASSERT_TRUE(WaitFor([&] { return smsLog.Count() >= 1; }));  // inside the first SMS

    const auto start = std::chrono::steady_clock::now();
    {
        Watchdog watchdog(40s, [&] { gateway.Stop(); });
        RemoveAllDevices();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 11s);
    EXPECT_EQ(smsLog.Count(), 1u);
    std::lock_guard<CLock> g(g_EventsLock);
    EXPECT_EQ(g_Events.size(), 3u);
    std::ifstream f("ostiv.log", std::ios::binary);
    std::stringstream log;
    log << f.rdbuf();
    for (const char* alarm : {"over-rated to ", "over-linked to "})
        EXPECT_NE(log.str().find(std::string("Alarm SMS not sent, the device is stopping: Device ") +
                                 Address(sim.Device(0)) + " is " + alarm),
                  std::string::npos)
            << log.str();
}

TEST_F(DevicePoll, AddDeviceReplacesByRewrittenAddressIgnoringCase) {
    FwSim sim(FwSimOptions{});
    ASSERT_TRUE(sim.Start());
    std::string host = "LocalHost:" + std::to_string(sim.Device(0).Port());
    AddDevice(host.c_str(), "admin", "admin");
    DeviceInfo* first = At(0);
    ASSERT_TRUE(WaitFor([&] { return first->state == DeviceState_Running; }));
    EXPECT_EQ(first->Address(), host);

    // Without the port the text differs from the rewritten one: a second device.
    AddDevice("localhost", "admin", "admin");
    ASSERT_EQ(Count(), 2u);
    ASSERT_TRUE(WaitFor([&] { return At(1)->Address() == "localhost:80"; }));

    // Same text in another case: replaced in place, the old thread joined.
    AddDevice(("LOCALHOST:" + std::to_string(sim.Device(0).Port())).c_str(), "admin", "admin");
    ASSERT_EQ(Count(), 2u);
    DeviceInfo* second = At(0);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->state == DeviceState_Stopped, false);
    ASSERT_TRUE(WaitFor([&] { return second->state == DeviceState_Running; }));

    // One text matching two devices stops both.
    AddDevice("10.0.0.1:81", "a", "b");
    AddDevice("10.0.0.1:81/", "a", "b");
    ASSERT_EQ(Count(), 4u);
    ASSERT_TRUE(WaitFor([&] { return At(3)->Address() == "10.0.0.1:81"; }));
    StopDevices("10.0.0.1:81");
    EXPECT_TRUE(WaitFor([&] { return At(2)->state == DeviceState_Stopped && At(3)->state == DeviceState_Stopped; }));
    EXPECT_NE(At(0)->state, DeviceState_Stopped);
}

TEST_F(DevicePoll, BodyCutShortStillGivesTheHostsThatArrived) {
    FwSimOptions o;
    o.hosts = 100;
    o.cutStatusAt = 20000;
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
    DeviceInfo* d = At(0);
    ASSERT_TRUE(WaitFor([&] { return d->state == DeviceState_Running; }));
    size_t n = HostCount(d);
    EXPECT_GT(n, 10u);
    EXPECT_LT(n, 100u);
}

TEST_F(DevicePoll, DeletingADeviceCancelsItsLongTransfer) {
    FwSimOptions o;
    o.hosts = 2000;       // about 1.2 MB
    o.pieceDelayMs = 50;  // some 15 s in all
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
    ASSERT_TRUE(WaitFor([&] { return sim.Device(0).Counters().statusServed >= 1; }));
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard<CLock> g(g_DevicesLock);
        delete g_Devices[0];
        g_Devices.clear();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);  // the transfer would take 15 s
}

TEST_F(DevicePoll, DeviceThresholdsRaiseAlarms) {
    FwSimOptions o;
    o.hosts = 4;
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    ChangeSettings([](Settings& s) {
        s.NotifyInterval = 0;
        s.DeviceQueryInterval = 3600;
        SetText(s.Notify_DeviceFlow, "1.5");
        SetText(s.Notify_DevicePPS, "10");
        SetText(s.Notify_DeviceLink, "10");
    });
    AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
    DeviceInfo* d = At(0);
    ASSERT_TRUE(WaitFor([&] { return d->state == DeviceState_Alarm; }));
    std::vector<std::string> texts;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<CLock> g(g_EventsLock);
        if (g_Events.size() < 3) return false;
        for (const auto& e : g_Events) texts.push_back(e.text);
        return true;
    }));
    float flow;
    int32_t pps, links;
    {
        std::lock_guard<CLock> g(d->lock);
        flow = d->flow[0];
        pps = d->pps[0];
        links = d->links[0];
    }
    std::string prefix = "Device " + Address(sim.Device(0)) + " is ";
    char expect[256];
    snprintf(expect, sizeof expect, "%sover-flowed to %.2fMbps\n\nHosts List :\n", prefix.c_str(), flow);
    EXPECT_EQ(texts.at(0).substr(0, strlen(expect)), expect);
    snprintf(expect, sizeof expect, "%sover-rated to %d\n\nHosts List :\n", prefix.c_str(), pps);
    EXPECT_EQ(texts.at(1).substr(0, strlen(expect)), expect);
    snprintf(expect, sizeof expect, "%sover-linked to %d\n\nHosts List :\n", prefix.c_str(), links);
    EXPECT_EQ(texts.at(2).substr(0, strlen(expect)), expect);
}

TEST_F(DevicePoll, PageWithoutHostsKeepsTotalsAndEmptiesTheList) {
    FwSimOptions o;
    o.hosts = 4;
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    ChangeSettings([](Settings& s) { s.DeviceQueryInterval = 0; });
    AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
    DeviceInfo* d = At(0);
    ASSERT_TRUE(WaitFor([&] { return d->state == DeviceState_Running && HostCount(d) == 4; }));
    ChangeSettings([](Settings& s) {
        s.NotifyInterval = 0;
        SetText(s.Notify_DeviceFlow, "1");
    });
    sim.Device(0).SetStatusBody("<status_host></status_host>");
    ASSERT_TRUE(WaitFor([&] { return HostCount(d) == 0 && d->state == DeviceState_Alarm; }));
    std::lock_guard<CLock> g(g_EventsLock);
    ASSERT_FALSE(g_Events.empty());
    EXPECT_NE(std::string(g_Events.back().text).find("\nHosts List :\n"), std::string::npos);
    EXPECT_EQ(std::string(g_Events.back().text).find("cn\n"), std::string::npos);  // no host lines
}

static int Requests(FwSimCounters& c) { return c.loginRequests + c.statusServed + c.statusRefused; }

// A page without any host entry fails again after every login: the next login
// waits the poll interval, at least one step.
TEST_F(DevicePoll, PageWithoutHostsAfterALoginWaitsTheInterval) {
    SetPollStepForTesting(20);
    for (uint32_t interval : {0u, 3u}) {
        SCOPED_TRACE(interval);
        FwSim sim(FwSimOptions{});
        ASSERT_TRUE(sim.Start());
        sim.Device(0).SetStatusBody("<status_host></status_host>");
        ChangeSettings([&](Settings& s) { s.DeviceQueryInterval = interval; });
        AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
        FwSimCounters& c = sim.Device(0).Counters();
        ASSERT_TRUE(WaitFor([&] { return c.statusServed >= 1; }));
        const auto start = std::chrono::steady_clock::now();
        const int before = Requests(c);
        std::this_thread::sleep_for(1000ms);
        const int requests = Requests(c) - before;
        const double periods = static_cast<double>((std::chrono::steady_clock::now() - start) / 1ms) /
                               (20.0 * std::max(1u, interval));
        // A login and a status request a period.
        EXPECT_LE(requests, 2 * (periods + 2));
        EXPECT_GE(requests, 4);
        StopDevices();
        ASSERT_TRUE(WaitFor([&] { return At(0)->state == DeviceState_Stopped; }));
        std::lock_guard<CLock> g(g_DevicesLock);
        delete g_Devices[0];
        g_Devices.clear();
    }
}

// An expired session: the failed poll logs in again at once, and the hosts
// stay as they were meanwhile.
TEST_F(DevicePoll, ExpiredSessionLogsInAgainAtOnceAndKeepsTheFigures) {
    SetPollStepForTesting(20);
    ChangeSettings([](Settings& s) { s.DeviceQueryInterval = 100; });  // 2 s between polls
    FwSimOptions o;
    o.hosts = 5;
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
    DeviceInfo* d = At(0);
    FwSimCounters& c = sim.Device(0).Counters();
    ASSERT_TRUE(WaitFor([&] { return d->state == DeviceState_Running && HostCount(d) == 5; }));
    sim.Device(0).ForgetSessions();
    ASSERT_TRUE(WaitFor([&] { return c.statusRefused >= 1; }, 5000ms));
    const auto refused = std::chrono::steady_clock::now();
    EXPECT_EQ(HostCount(d), 5u);
    ASSERT_TRUE(WaitFor([&] { return c.statusServed >= 2; }, 5000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - refused, 1000ms);
    EXPECT_EQ(c.logins, 2);
    EXPECT_EQ(HostCount(d), 5u);
    EXPECT_FALSE(DeviceHasGoneDark(*d, *CurrentSettings(), MonotonicMs()));
}

static size_t HostAlarms() {
    std::lock_guard<CLock> g(g_EventsLock);
    size_t n = 0;
    for (const EventRecord& e : g_Events) n += strncmp(e.text, "Host ", 5) == 0;
    g_Events.clear();
    return n;
}

// A device that stops answering: its hosts alarm until the gap is over, not
// after; once it answers again, they are back.
TEST_F(DevicePoll, DeviceThatGoesDarkStopsAlarmingUntilItAnswers) {
    SetPollStepForTesting(10);
    SetDarkGraceForTesting(400);  // with 20 steps: dark 600 ms after the last page
    ChangeSettings([](Settings& s) {
        s.DeviceQueryInterval = 20;
        s.NotifyInterval = 0;
        SetText(s.Notify_HostFlow, "0.001");
    });
    FwSimOptions o;
    o.hosts = 3;
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    const uint16_t port = sim.Device(0).Port();
    AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
    DeviceInfo* d = At(0);
    ASSERT_TRUE(WaitFor([&] { return d->state == DeviceState_Running && HostCount(d) == 3; }));
    RefreshAndCheck();
    EXPECT_EQ(HostAlarms(), 3u);

    // Between two polls, so that no page is cut short by the stop.
    FwSimCounters& c = sim.Device(0).Counters();
    const int served = c.statusServed;
    ASSERT_TRUE(WaitFor([&] { return c.statusServed > served; }));
    std::this_thread::sleep_for(20ms);
    sim.Device(0).Stop();
    RefreshAndCheck();  // within the gap: the last figures still count
    EXPECT_EQ(HostAlarms(), 3u);
    ASSERT_TRUE(WaitFor([&] { return DeviceHasGoneDark(*d, *CurrentSettings(), MonotonicMs()); }));
    for (int i = 0; i < 5; ++i) {
        EvaluationDisplay shown = RefreshAndCheck();
        EXPECT_EQ(HostAlarms(), 0u);
        EXPECT_EQ(shown.totalLabel, "0.00 / 0.00");
        EXPECT_EQ(shown.rows.size(), 1u);
        std::this_thread::sleep_for(20ms);
    }

    ASSERT_TRUE(sim.Device(0).Start(port));
    ASSERT_TRUE(WaitFor([&] { return !DeviceHasGoneDark(*d, *CurrentSettings(), MonotonicMs()); }));
    RefreshAndCheck();
    EXPECT_EQ(HostAlarms(), 3u);
}

static size_t MergedHostCount() {
    std::lock_guard<CLock> g(g_MergedHostsLock);
    return g_MergedHosts.size();
}

// An interval changed while the device waits for its next poll: lowered, it is
// polled at the lower one from the next step on; raised, after the poll already
// due. Either way a device that answers every poll is never dark, and its hosts
// are in every pass.
TEST_F(DevicePoll, AnIntervalChangedWhileADeviceWaitsNeverDarkensADeviceThatAnswers) {
    SetPollStepForTesting(100);
    SetDarkGraceForTesting(1000);
    const struct {
        uint32_t before, after;  // steps
        int minPolls;            // in the 4 s after the change
    } cases[] = {
        {120, 2, 8},  // some 20 polls of 200 ms; none for 12 s if the old wait went on
        {2, 120, 0},  // at most the poll already due
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " steps changed to " + std::to_string(c.after));
        ChangeSettings([&](Settings& s) { s.DeviceQueryInterval = c.before; });
        FwSimOptions o;
        o.hosts = 3;
        FwSim sim(o);
        ASSERT_TRUE(sim.Start());
        FwSimCounters& seen = sim.Device(0).Counters();
        AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
        DeviceInfo* d = At(0);
        ASSERT_TRUE(WaitFor([&] { return d->state == DeviceState_Running && HostCount(d) == 3; }));
        std::this_thread::sleep_for(20ms);  // inside the wait after the first poll

        const int served = seen.statusServed;
        const auto changed = std::chrono::steady_clock::now();
        ChangeSettings([&](Settings& s) { s.DeviceQueryInterval = c.after; });
        int passes = 0, dark = 0, withoutHosts = 0;
        while (std::chrono::steady_clock::now() - changed < 4s) {
            ++passes;
            dark += DeviceHasGoneDark(*d, *CurrentSettings(), MonotonicMs());
            RefreshAndCheck();
            withoutHosts += MergedHostCount() != 3;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(dark, 0) << "of " << passes << " passes";
        EXPECT_EQ(withoutHosts, 0) << "of " << passes << " passes";
        const int polls = seen.statusServed - served;
        const auto took = std::chrono::steady_clock::now() - changed;
        EXPECT_GE(polls, c.minPolls);
        // Never sooner than the interval after the change, bar the poll already due.
        EXPECT_LE(polls, took / (c.after * 100ms) + 1);
        RemoveAllDevices();
    }
}

// A device that stops answering as its interval is lowered is dark once the
// lowered interval and the grace have passed since its last page, not at the
// end of the wait it was in: that wait is cut short at the next step.
TEST_F(DevicePoll, ADeviceThatStopsAnsweringAsItsIntervalIsLoweredGoesDarkByTheLoweredInterval) {
    SetPollStepForTesting(100);
    SetDarkGraceForTesting(1000);
    ChangeSettings([](Settings& s) { s.DeviceQueryInterval = 120; });
    FwSimOptions o;
    o.hosts = 3;
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
    DeviceInfo* d = At(0);
    ASSERT_TRUE(WaitFor([&] { return d->state == DeviceState_Running && HostCount(d) == 3; }));
    std::this_thread::sleep_for(20ms);  // inside the 12 s wait after the first poll
    ChangeSettings([](Settings& s) { s.DeviceQueryInterval = 2; });
    sim.Device(0).Stop();
    ASSERT_TRUE(WaitFor([&] { return DeviceHasGoneDark(*d, *CurrentSettings(), MonotonicMs()); }));
    const int64_t darkAfter = MonotonicMs() - d->lastAnswerMs;
    const int64_t limit = 2 * 100 + 1000;
    EXPECT_GT(darkAfter, limit - 50);
    EXPECT_LT(darkAfter, limit + 1000);  // the wait of 120 steps would keep it 12 s more
}

// A device that no_proxy exempts is polled at its interval while the proxy the
// environment names cannot be looked up, whether its name is unknown to the
// machine's name server or held by one that never answers. The device never
// waits on the proxy's name.
TEST_F(DevicePoll, ADeviceExemptFromTheProxyIsPolledWhileTheProxysNameFails) {
    SetPollStepForTesting(100);
    ChangeSettings([](Settings& s) { s.DeviceQueryInterval = 2; });
    auto pollsAtItsInterval = [] {
        FwSim sim(FwSimOptions{});
        ASSERT_TRUE(sim.Start());
        FwSimCounters& seen = sim.Device(0).Counters();
        AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
        EXPECT_TRUE(WaitFor([&] { return seen.statusServed >= 1; }, 2000ms))
            << seen.loginRequests << " login requests, " << seen.logins << " logins";
        const int served = seen.statusServed;
        std::this_thread::sleep_for(3s);  // some 15 polls of 200 ms
        EXPECT_GE(seen.statusServed - served, 5);
        EXPECT_EQ(seen.logins, 1);
        RemoveAllDevices();
    };
    const struct {
        const char* what;
        const char* proxy;
        bool held;
    } cases[] = {
        {"the machine's name server", "http://proxy.invalid:3128", false},
        {"a name server that holds every query", "http://proxy.held.test:3128", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyVariables variables(c.proxy, "127.0.0.1,localhost");
        if (c.held)
            // The child has only loopback: the simulator is started in it.
            privatenames::WithHangingNameServer([&](privatenames::NameServer&) { pollsAtItsInterval(); });
        else
            pollsAtItsInterval();
    }
}

TEST_F(DevicePoll, HugeQueryIntervalStillPollsAgain) {
    FwSimOptions o;
    o.hosts = 1;
    FwSim sim(o);
    ASSERT_TRUE(sim.Start());
    SetPollStepForTesting(0);  // the clamped 86400 steps pass at once
    ChangeSettings([](Settings& s) { s.DeviceQueryInterval = 0xFFFFFFFFu; });
    AddDevice(Address(sim.Device(0)).c_str(), "admin", "admin");
    EXPECT_TRUE(WaitFor([&] { return sim.Device(0).Counters().statusServed >= 2; }, 10000ms));
}

}  // namespace
