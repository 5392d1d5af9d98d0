// longrun: the routine faults of a site that runs the monitor for weeks, one
// after another, against the program's own code, with the gaps shortened by
// the test seams:
//   names     a name server that holds every lookup: lookups at once and in
//             a row, HTTP requests, SMS calls and a device given by name;
//   page      a device that takes the login and serves a page without hosts,
//             beside one with hosts;
//   clock     the wall clock stepped back and forward an hour while an alarm
//             repeats and a diversion runs;
//   database  a database that answers, hangs (several losses in a row),
//             restarts and drops each connection at its first statement,
//             and answers again.
// Each fault's threads and descriptors are counted before it, while it holds
// and after it has passed; every host_rate row handed over is either written
// (committed at the database) or counted as dropped in ostiv.log.
//
// The held name server runs in network and mount namespaces of its own,
// which need root; without them that fault is left out.
//   longrun [--only names,page,clock,database] [--hold SECONDS of the long hang]
// With LONGRUN_KEEP set in the environment the logs are kept also after a pass.
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "alarm/evaluation.h"
#include "alarm/host_rate.h"
#include "alarm/notify.h"
#include "core/config.h"
#include "core/http.h"
#include "core/odbc.h"
#include "core/resolve.h"
#include "core/settings.h"
#include "core/stores.h"
#include "core/thread.h"
#include "device/device.h"
#include "flowdiv/flow_division.h"
#include "tests/core/test_odbc_support.h"
#include "tests/support/private_names.h"
#include "tests/support/pg_peer.h"
#include "tools/fwsim_device.h"
#include "tools/http_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int CountEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
int Threads() { return CountEntries("/proc/self/task"); }
// Less the one that reads the folder.
int Descriptors() { return CountEntries("/proc/self/fd") - 1; }

void ListDescriptors() {
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char link[512] = {};
            std::string path = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(path.c_str(), link, sizeof link - 1) > 0) fprintf(stderr, "  fd %s: %s\n", e->d_name, link);
        }
        closedir(d);
    }
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Counts {
    int threads = 0, fds = 0;
    static Counts Now() { return {Threads(), Descriptors()}; }
};

// Waits (bounded) until threads and descriptors are back at `base`; an ended
// thread or a closed socket can take a moment to leave the lists.
Counts Settle(const Counts& base, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    Counts c = Counts::Now();
    while ((c.threads > base.threads || c.fds > base.fds) && Clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        c = Counts::Now();
    }
    return c;
}

// At the start of the run.
Counts g_AtStart;

// One fault's figures and checks.
struct Phase {
    std::string name;
    Counts before, held, after;
    bool ok = true;
    double seconds = 0;
    std::string notes;

    void Check(bool passed, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        char text[512];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        printf("  %s %s: %s\n", passed ? "ok  " : "FAIL", name.c_str(), text);
        fflush(stdout);
        ok = ok && passed;
    }
};

// What the window's timer does: a pass every 100 ms, here for `seconds`, at
// the wall time `wall` gives; `each` runs after every pass.
void Passes(double seconds, const std::function<int64_t()>& wall, const std::function<void()>& each = nullptr) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto next = Clock::now();
    while (Clock::now() < end) {
        RefreshAndCheck(wall());
        if (each) each();
        next += 100ms;
        std::this_thread::sleep_until(next);
    }
}

int64_t RealWall() { return static_cast<int64_t>(time(nullptr)); }

// Every device told to stop and deleted by the passes.
bool RemoveDevices() {
    StopDevices();
    const auto end = Clock::now() + 30s;
    for (;;) {
        RefreshAndCheck(RealWall());
        {
            std::lock_guard<CLock> g(g_DevicesLock);
            if (g_Devices.empty()) return true;
        }
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

void QuietSettings() {
    ChangeSettings([](Settings& s) {
        for (char* t : {s.Notify_GlobalFlow, s.Notify_GlobalPPS, s.Notify_GlobalLink, s.Notify_DeviceFlow,
                        s.Notify_DevicePPS, s.Notify_DeviceLink, s.Notify_HostFlow, s.Notify_HostPPS,
                        s.Notify_HostLink})
            t[0] = '\0';
        for (auto& t : s.AttackNotify) t[0] = '\0';
        s.SMS_Gateway[0] = '\0';
        s.SyslogServer[0] = '\0';
        s.DeviceQueryInterval = 0;
    });
}

constexpr char kHeldName[] = "held.test";

// ---------------------------------------------------------------- names

void NamesPhase(Phase& p) {
    // What the first use of each path sets up for good belongs to the base.
    {
        std::uint32_t address = 0;
        ResolveIPv4("localhost", 2000, &address);
        CHttpClient http("ostiv");
        char server[256] = "127.0.0.1:1";
        std::string reply;
        if (http.SetServer(server)) http.Get("/", std::string(), reply);
    }
    p.before = Settle(g_AtStart, 2s);
    privatenames::NameServer server(privatenames::Behaviour{});  // holds every query
    if (!server.Running()) {
        p.Check(false, "the name server did not start");
        return;
    }
    // Bounds of 1.5 s for requests, 0.5 s for SMS calls.
    CHttpClient::ScaleRequestLimitsForTesting(5);
    SetPollStepForTesting(50);
    ChangeSettings([](Settings& s) { s.DeviceQueryInterval = 0; });
    // A device given by name logs in again and again while its name is held.
    AddDevice("held.test:8080", "admin", "admin");

    std::atomic<int> resolved{0}, answered{0};
    std::atomic<bool> done{false};
    std::thread load([&] {
        // Many callers at once, then one after another.
        std::vector<std::thread> callers;
        for (int i = 0; i < 16; ++i)
            callers.emplace_back([&] { resolved += ResolveIPv4(kHeldName, 500, nullptr); });
        for (std::thread& t : callers) t.join();
        for (int i = 0; i < 10; ++i) resolved += ResolveIPv4(kHeldName, 300, nullptr);
        // Requests of the HTTP client, from a few threads, and SMS calls.
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c)
            clients.emplace_back([&] {
                for (int i = 0; i < 7; ++i) {
                    CHttpClient http("ostiv");
                    char address[256] = "held.test:8080";
                    std::string reply;
                    if (http.SetServer(address) && http.Get("/", std::string(), reply)) ++answered;
                }
            });
        for (std::thread& t : clients) t.join();
        for (int i = 0; i < 4; ++i) answered += SendSmsViaGateway("held.test:8080", "text=longrun") == 0;
        done = true;
    });
    const auto start = Clock::now();
    while (!done && Since(start) < 120) Passes(0.1, RealWall);
    load.join();
    p.Check(resolved == 0 && answered == 0, "nothing resolved the held name (%d lookups, %d requests)",
            resolved.load(), answered.load());
    p.Check(RemoveDevices(), "the device given by name was deleted");
    CHttpClient::ScaleRequestLimitsForTesting(100);

    // A lookup given up on ends with its caller: with the name still held,
    // nothing of them stays (a joined thread may take a moment to leave the list).
    p.held = Settle(p.before, 1s);
    p.Check(p.held.threads <= p.before.threads && p.held.fds <= p.before.fds,
            "no thread and no descriptor left while the name is held: %+d threads, %+d descriptors",
            p.held.threads - p.before.threads, p.held.fds - p.before.fds);
    server.Stop();
    // With the name server gone, a request by name gets through again.
    bool served = false;
    {
        HttpPeer web([](const PeerRequest&) {
            PeerResponse r;
            r.body = "ok";
            return r;
        });
        const auto until = Clock::now() + 10s;
        const bool listening = web.Start();
        while (listening && !served && Clock::now() < until) {
            CHttpClient http("ostiv");
            char address[256];
            snprintf(address, sizeof address, "localhost:%u", web.Port());
            std::string reply;
            served = http.SetServer(address) && http.Get("/", std::string(), reply) && reply == "ok";
            if (!served) std::this_thread::sleep_for(100ms);
        }
        web.Stop();
    }
    p.Check(served, "a request by name is answered once the name server is gone");
    p.after = Settle(p.before, 15s);
    p.Check(p.after.threads <= p.before.threads && p.after.fds <= p.before.fds,
            "once the name server is gone: %+d threads, %+d descriptors", p.after.threads - p.before.threads,
            p.after.fds - p.before.fds);
}

// ---------------------------------------------------------------- page

void PagePhase(Phase& p) {
    p.before = Counts::Now();
    FwSimOptions o;
    o.devices = 2;
    o.hosts = 4;
    FwSim sim(o);
    if (!sim.Start()) {
        p.Check(false, "the simulated devices did not start");
        return;
    }
    // Device 1 serves a page without any host element.
    sim.Device(1).SetStatusBody(FwSimDevice::BuildStatusPage(0, 1, false, 0));
    constexpr int kStepMs = 200;
    SetPollStepForTesting(kStepMs);
    ChangeSettings([](Settings& s) { s.DeviceQueryInterval = 1; });
    for (int i = 0; i < 2; ++i) {
        std::string address = "127.0.0.1:" + std::to_string(sim.Device(i).Port());
        AddDevice(address.c_str(), "admin", "admin");
    }
    auto requests = [&](int i) {
        FwSimCounters& c = sim.Device(i).Counters();
        return c.loginRequests + c.statusServed + c.statusRefused;
    };
    Passes(1.0, RealWall);
    const int emptyAtStart = requests(1), polledAtStart = sim.Device(0).Counters().statusServed;
    const double seconds = 5;
    Passes(seconds, RealWall);
    const int empty = requests(1) - emptyAtStart, polled = sim.Device(0).Counters().statusServed - polledAtStart;
    const int steps = static_cast<int>(seconds * 1000 / kStepMs);
    p.Check(empty <= 2 * steps + 4, "the device without hosts got %d requests in %d poll steps (at most %d)", empty,
            steps, 2 * steps + 4);
    p.Check(polled >= steps / 4 && polled <= steps + 2, "the device with hosts was polled %d times in %d steps",
            polled, steps);
    p.Check(RemoveDevices(), "the devices were deleted");
    sim.Stop();
    p.held = Counts::Now();
    p.after = Settle(p.before, 10s);
    p.Check(p.after.threads <= p.before.threads && p.after.fds <= p.before.fds,
            "after the devices: %+d threads, %+d descriptors", p.after.threads - p.before.threads,
            p.after.fds - p.before.fds);
}

// ---------------------------------------------------------------- clock

std::atomic<int64_t> g_WallOffset{0};
int64_t SteppedWall() { return RealWall() + g_WallOffset; }

void ClockPhase(Phase& p) {
    p.before = Counts::Now();
    FwSimOptions o;
    o.hosts = 4;
    FwSim sim(o);
    if (!sim.Start()) {
        p.Check(false, "the simulated device did not start");
        return;
    }
    constexpr int kInterval = 2;
    SetPollStepForTesting(100);
    ChangeSettings([](Settings& s) {
        s.DeviceQueryInterval = 0;
        s.NotifyInterval = kInterval;
        strcpy(s.Notify_HostFlow, "0.001");
        s.NotifyMode_HostFlow = 0;
        s.FlowDivisionParam[0] = '\0';
    });
    g_TaskThread.StartThread();
    SetNotifyClockForTesting(SteppedWall);
    std::string address = "127.0.0.1:" + std::to_string(sim.Device(0).Port());
    AddDevice(address.c_str(), "admin", "admin");
    {
        std::lock_guard<CLock> g(g_EventsLock);
        g_Events.clear();
    }
    // Fixed figures: every alarm of this host has the same text.
    const std::string watched = "Host 10.0.0.1 is over-flowed";
    const uint32_t diverted = htonl(0x0A630001u);  // 10.99.0.1
    std::vector<double> alarmsAt;
    const auto origin = Clock::now();
    auto collect = [&] {
        std::lock_guard<CLock> g(g_EventsLock);
        for (const EventRecord& e : g_Events)
            if (std::string(e.text).rfind(watched, 0) == 0) alarmsAt.push_back(Since(origin));
        g_Events.clear();
    };
    Passes(2.0, SteppedWall, collect);

    struct Step {
        const char* name;
        int64_t offset;
    };
    for (const Step& step : {Step{"no step", 0}, Step{"back an hour", -3600}, Step{"forward an hour", 3600}}) {
        // A diversion of 3 s, then the step 1 s into it.
        constexpr int kRelease = 3;
        const double t0 = Since(origin);
        StartFlowDivision(diverted, 0xFFFFFFFFu, 0, SteppedWall() + kRelease);
        double on = -1, off = -1;
        auto watch = [&] {
            collect();
            const bool now = IsFlowDiverted(diverted);
            if (now && on < 0) on = Since(origin);
            if (!now && on >= 0 && off < 0) off = Since(origin);
        };
        Passes(1.0, SteppedWall, watch);
        g_WallOffset = step.offset;
        const size_t alarmsBefore = alarmsAt.size();
        const double window = 6;
        Passes(window, SteppedWall, watch);
        const long alarms = static_cast<long>(alarmsAt.size() - alarmsBefore);
        const long expected = static_cast<long>(window) / kInterval;
        p.Check(alarms >= expected - 1 && alarms <= expected + 1,
                "%s: %ld repeats of one alarm in the %.0f s after it (every %d s: about %ld)", step.name, alarms,
                window, kInterval, expected);
        p.Check(on >= 0 && off > 0 && off - t0 >= kRelease - 1 && off - t0 <= kRelease + 2,
                "%s: a %d s diversion was released after %.1f s", step.name, kRelease, off > 0 ? off - t0 : -1.0);
        // Back to the true time before the next case, as a correction would.
        g_WallOffset = 0;
        Passes(1.0, SteppedWall, collect);
    }
    SetNotifyClockForTesting(nullptr);
    p.Check(RemoveDevices(), "the device was deleted");
    g_TaskThread.Stop();
    sim.Stop();
    QuietSettings();
    p.held = Counts::Now();
    p.after = Settle(p.before, 10s);
    p.Check(p.after.threads <= p.before.threads && p.after.fds <= p.before.fds,
            "after the clock steps: %+d threads, %+d descriptors", p.after.threads - p.before.threads,
            p.after.fds - p.before.fds);
}

// ---------------------------------------------------------------- database

// The hang that makes losses in a row: about one each 6.5 s.
double g_LongHold = 40;

// Rows counted as dropped in ostiv.log, in all.
long LoggedDrops() {
    std::ifstream in("ostiv.log", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long n = 0;
    const std::string marker = " host_rate rows dropped";
    for (size_t at = 0; (at = log.find(marker, at)) != std::string::npos; at += marker.size()) {
        size_t start = at;
        while (start > 0 && log[start - 1] >= '0' && log[start - 1] <= '9') --start;
        n += atol(log.c_str() + start);
    }
    return n;
}

void DatabasePhase(Phase& p) {
    if (odbctest::DriverPath("psqlodbcw.so").empty()) {
        p.Check(false, "no PostgreSQL ODBC driver");
        return;
    }
    PgPeer peer(/*honourCancel=*/false);
    if (peer.Port() == 0) {
        p.Check(false, "the database peer did not start");
        return;
    }
    peer.SetMode("answer");
    const std::string cs = odbctest::PostgresConnectionStringAt(peer.Port());
    constexpr int kHosts = 5;
    HostRecords records = NewHostRecords();
    for (int i = 0; i < kHosts; ++i) {
        HostRate h;
        h.address = htonl(0x0A090001u + static_cast<uint32_t>(i));
        h.flow[0] = 10.0f + static_cast<float>(i);
        records->push_back(h);
    }
    long offered = 0;
    int64_t minute = 1000000;  // the batch clock: a minute a call
    auto offer = [&](int tick) {
        // The minute's batch, and now and then the one row of a diversion.
        HostRecords batch = NewHostRecords();
        *batch = *records;
        if (WriteHostRates(batch, minute += 60)) offered += kHosts;
        if (tick % 5 == 0 && InsertHostRate((*records)[0])) ++offered;
    };
    const long droppedBefore = LoggedDrops();
    // The first connection's set-up belongs to the base.
    if (!g_Database.Connect(cs.c_str())) {
        p.Check(false, "cannot log in to the peer: %s", g_Database.GetLastErrorText().c_str());
        return;
    }
    offer(0);
    CloseHostRateDatabase();
    p.before = Counts::Now();

    if (!g_Database.Connect(cs.c_str())) {
        p.Check(false, "cannot log in to the peer again");
        return;
    }
    g_Database.SetReconnectGapForTest(300ms);
    struct Segment {
        const char* mode;
        double seconds;
    };
    // Losses in a row beyond the pool, a restart, rows again; one more hang and
    // a restart, rows again.
    const Segment plan[] = {{"answer", 3}, {"hold", g_LongHold}, {"drop", 3}, {"answer", 5},
                            {"hold", 8},   {"drop", 3},  {"answer", 5}};
    int tick = 0;
    Counts firstLoss{-1, -1};
    for (size_t i = 0; i < std::size(plan); ++i) {
        const Segment& seg = plan[i];
        peer.SetMode(seg.mode);
        const long storedBefore = peer.Sum("stored ");
        const bool longHold = i == 1;
        const auto start = Clock::now();
        while (Since(start) < seg.seconds) {
            offer(++tick);
            // The first reconnect follows the first loss.
            if (longHold && firstLoss.threads < 0 && peer.Count("login") >= 3) firstLoss = Counts::Now();
            std::this_thread::sleep_for(100ms);
        }
        if (longHold) {
            p.held = Counts::Now();
            p.Check(firstLoss.threads >= 0, "a reconnect after the first loss (%d in the hang)",
                    peer.Count("login") - 2);
            if (firstLoss.threads >= 0) {
                p.Check(p.held.threads - firstLoss.threads <= 4 && p.held.fds - firstLoss.fds <= 4,
                        "after %.0f s of a hung server: %+d threads, %+d descriptors beside the first loss "
                        "(at most 4 each)",
                        seg.seconds, p.held.threads - firstLoss.threads, p.held.fds - firstLoss.fds);
            }
        }
        if (!strcmp(seg.mode, "answer")) {
            const long stored = peer.Sum("stored ") - storedBefore;
            p.Check(stored > 0, "rows written in %.0f s of answers (%s): %ld", seg.seconds,
                    i == 0 ? "at first" : i < 4 ? "after the long hang and a restart" : "after a hang and a restart",
                    stored);
        }
    }
    const auto closeStart = Clock::now();
    CloseHostRateDatabase();
    const double closeTook = Since(closeStart);
    p.Check(closeTook < 8, "closing the database took %.1f s", closeTook);
    const long stored = peer.Sum("stored ");
    const long dropped = LoggedDrops() - droppedBefore;
    p.Check(stored + dropped == offered, "rows: %ld handed over, %ld written, %ld counted as dropped", offered, stored,
            dropped);
    char notes[128];
    snprintf(notes, sizeof notes, "rows %ld = %ld written + %ld counted", offered, stored, dropped);
    p.notes = notes;
    peer.SetMode("drop");  // what was held ends
    p.after = Settle(p.before, 15s);
    p.Check(p.after.threads <= p.before.threads && p.after.fds <= p.before.fds,
            "once the server has restarted: %+d threads, %+d descriptors", p.after.threads - p.before.threads,
            p.after.fds - p.before.fds);
}

}  // namespace

// The HTTP client keeps multi handles for its next transfers, as many as ran
// at once up to KeptDescriptors / 2. All are taken here, so that they belong
// to the base and every later count stays exact.
void TakeTheKeptHttpHandles() {
    HttpPeer slow([](const PeerRequest&) {
        PeerResponse r;
        r.body = "ok";
        r.delayMs = 300;
        return r;
    });
    if (!slow.Start()) return;
    std::vector<std::thread> callers;
    for (int i = 0; i < CHttpClient::KeptDescriptors / 2; ++i)
        callers.emplace_back([&] {
            CHttpClient http("ostiv");
            char address[256];
            snprintf(address, sizeof address, "127.0.0.1:%u", slow.Port());
            std::string reply;
            if (http.SetServer(address)) http.Get("/", std::string(), reply);
        });
    for (std::thread& t : callers) t.join();
    slow.Stop();
}

int main(int argc, char** argv) {
    std::string only = "names,page,clock,database";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--only")) only = argv[i + 1];
        else if (!strcmp(argv[i], "--hold")) g_LongHold = atof(argv[i + 1]);
    }
    // The held name server needs namespaces of its own; without them (no
    // root) the other faults still run on the machine's own loopback.
    if (const std::string error = privatenames::EnterNamespaces(); !error.empty()) {
        fprintf(stderr, "longrun: names left out, no network and mount namespaces of its own (it needs root): %s\n",
                error.c_str());
        std::string rest;
        for (const char* name : {"page", "clock", "database"})
            if (("," + only + ",").find(std::string(",") + name + ",") != std::string::npos)
                rest += (rest.empty() ? "" : ",") + std::string(name);
        only = rest;
    }
    char folder[] = "/tmp/ostiv-longrun-XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0) return 2;
    // ostiv.log is held open from its first line on: part of the base.
    AppendLogLine("longrun: start");
    // The first thread a process starts makes ThreadSanitizer start its own
    // background thread: count after one.
    std::thread([] {}).join();
    TakeTheKeptHttpHandles();
    g_AtStart = Counts::Now();
    const Counts atStart = g_AtStart;
    const auto started = Clock::now();

    SetModuleDirForTest(folder);
    QuietSettings();

    struct Entry {
        const char* name;
        void (*run)(Phase&);
    };
    const Entry entries[] = {
        {"names", NamesPhase}, {"page", PagePhase}, {"clock", ClockPhase}, {"database", DatabasePhase}};
    std::vector<Phase> phases;
    for (const Entry& e : entries) {
        if (("," + only + ",").find(std::string(",") + e.name + ",") == std::string::npos) continue;
        Phase p;
        p.name = e.name;
        printf("longrun: %s\n", e.name);
        fflush(stdout);
        const auto t = Clock::now();
        e.run(p);
        p.seconds = Since(t);
        phases.push_back(p);
    }
    SetPollStepForTesting(1000);
    // The database driver opens its own log file once, for good.
    constexpr int kOnceFds = 2;
    const Counts atEnd = Settle({atStart.threads, atStart.fds + kOnceFds}, 10s);
    bool ok = true;
    printf("longrun: %.0f s\n  %-9s %6s %22s %22s  %s\n", Since(started), "fault", "time", "threads before/held/after",
           "descriptors b/h/a", "");
    for (const Phase& p : phases) {
        printf("  %-9s %5.0fs %10d/%d/%d %14d/%d/%d   %s%s\n", p.name.c_str(), p.seconds, p.before.threads,
               p.held.threads, p.after.threads, p.before.fds, p.held.fds, p.after.fds, p.ok ? "OK" : "FAILED",
               p.notes.empty() ? "" : ("; " + p.notes).c_str());
        ok = ok && p.ok;
    }
    const bool back = atEnd.threads <= atStart.threads && atEnd.fds <= atStart.fds + kOnceFds;
    if (!back) ListDescriptors();
    printf("  whole run: threads %d -> %d, descriptors %d -> %d; %s\n", atStart.threads, atEnd.threads, atStart.fds,
           atEnd.fds, ok && back ? "OK" : "FAILED");
    ok = ok && back;

    if (chdir("/") != 0) {
    }
    std::error_code ignored;
    if (ok && !getenv("LONGRUN_KEEP")) std::filesystem::remove_all(folder, ignored);
    else fprintf(stderr, "longrun: logs kept in %s\n", folder);
    // Threads still held in a driver or a lookup must not hold the exit.
    fflush(stdout);
    _exit(ok ? 0 : 1);
}
