// scale_run: the monitor's poll threads and one-second pass against many
// simulated devices, with the monitor held to a few cores. The simulator runs
// in a child process on the other cores, so that the monitor's figures are
// its own. Reports the monitor's CPU share and memory, the age of each
// device's latest poll, the pass time, and the time to stop all devices as at
// exit.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm/evaluation.h"
#include "core/config.h"
#include "core/settings.h"
#include "core/stores.h"
#include "device/device.h"
#include "tools/fwsim_device.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock because the simulator stamps its status pages with it; on Linux both
// processes read the same clock, so the times can be subtracted.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Written by the simulator child, read by the monitor: this header, then the
// time of each device's latest status page, then each device's port.
struct Shared {
    // The mapping starts zeroed, so 0 means that the simulator is still starting.
    std::atomic<int> ready;  // 1: listening, -1: failed
    std::atomic<int> quit;
};

// The header, then 8 bytes and 2 bytes per device: 1000 devices need 8 + 10000 = 10008 bytes.
size_t SharedSize(int devices) {
    return sizeof(Shared) + static_cast<size_t>(devices) * (sizeof(std::atomic<int64_t>) + sizeof(uint16_t));
}

std::atomic<int64_t>* LastStatus(Shared* shared) {
    return reinterpret_cast<std::atomic<int64_t>*>(reinterpret_cast<char*>(shared) + sizeof(Shared));
}

// The ports follow the 8-byte times, so both arrays are aligned without padding. The device count
// must be the one the mapping was sized for.
uint16_t* Ports(Shared* shared, int devices) { return reinterpret_cast<uint16_t*>(LastStatus(shared) + devices); }

// "0-1,4" into a CPU set; false on a malformed list.
bool ParseCpus(const char* text, cpu_set_t& set) {
    // "0-1,4" sets 0 and 1, steps over the comma and sets 4. The set is cleared and filled along
    // the way, so after a false return it may hold part of the list. An empty list is refused by
    // the final count.
    CPU_ZERO(&set);
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        long first = strtol(p, &end, 10);
        if (end == p || first < 0 || first >= CPU_SETSIZE) return false;
        long last = first;
        p = end;
        if (*p == '-') {
            last = strtol(p + 1, &end, 10);
            if (end == p + 1 || last < first || last >= CPU_SETSIZE) return false;
            p = end;
        }
        for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &set);
        if (*p == ',') ++p;
        else if (*p) return false;
    }
    return CPU_COUNT(&set) > 0;
}

// The key must include its colon; the number is read from just after it, and atol skips the blanks
// and stops at the unit. For "Threads:" the result is a plain count, not kB. Returns -1 if no line
// matches.
long StatusKb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0) return atol(line.c_str() + n + 1);
    return -1;
}

// User and system time of all threads in this process. The simulator child isn't included, which
// keeps its load out of the monitor's figures.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Percentiles of a sample, in its own unit.
void PrintDistribution(const char* title, std::vector<double> v, const char* unit) {
    if (v.empty()) {
        printf("%-34s no samples\n", title);
        return;
    }
    std::sort(v.begin(), v.end());
    // Takes the sample at index q * n without interpolating: of 10 samples, p50 is index 5, the
    // sixth smallest. The clamp keeps the index inside the sample for any q up to 1.
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    printf("%-34s min %.2f  p50 %.2f  p90 %.2f  p99 %.2f  max %.2f %s (%zu samples)\n", title, v.front(), at(0.5),
           at(0.9), at(0.99), v.back(), unit, v.size());
}

// Runs in the forked child and leaves through _exit, so that the parent's exit handlers and copied
// output buffers don't run or get written a second time.
[[noreturn]] void RunSimulator(Shared* shared, int devices, int hosts, const cpu_set_t& cpus) {
    // Ends the simulator if the monitor dies before setting quit, which would otherwise leave the
    // loop below running.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Set before the devices start, because their threads inherit the CPU set.
    sched_setaffinity(0, sizeof cpus, &cpus);
    FwSimOptions o;
    o.devices = devices;
    o.hosts = hosts;
    o.changing = true;
    FwSim sim(o);
    if (!sim.Start()) {
        shared->ready = -1;
        _exit(1);
    }
    std::atomic<int64_t>* last = LastStatus(shared);
    uint16_t* ports = Ports(shared, devices);
    // The ports must be in place before ready becomes 1, since the monitor reads them as soon as
    // it sees that.
    for (int i = 0; i < devices; ++i) ports[i] = sim.Device(i).Port();
    shared->ready = 1;
    while (!shared->quit) {
        // Copied every 20 ms, so the monitor may see a poll about that much late.
        for (int i = 0; i < devices; ++i) last[i] = sim.Device(i).Counters().lastStatusMs.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sim.Stop();
    _exit(0);
}

void Usage() {
    fprintf(stderr,
            "usage: scale_run [options]\n"
            "  --devices N        simulated devices (default 1000)\n"
            "  --hosts N          hosts per device (default 100)\n"
            "  --seconds N        measured seconds once every device has been polled (default 30)\n"
            "  --monitor-cpus L   CPUs of the monitor, as taskset takes them (default 0-1)\n"
            "  --sim-cpus L       CPUs of the simulator (default: all others)\n");
}

}  // namespace

// Forks the simulator, adds its devices, waits until they have been polled, measures for the given
// seconds and then times the stop. Returns 2 for wrong options and 1 if the setup fails; slow or
// unpolled devices show in the report, not in the exit code.
int main(int argc, char** argv) {
    int devices = 1000, hosts = 100, seconds = 30;
    cpu_set_t monitorCpus, simCpus;
    ParseCpus("0-1", monitorCpus);
    bool simGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Every option takes a value, so a last argument without one is an error.
        if (!v) {
            Usage();
            return 2;
        }
        ++i;
        // The CPU lists are parsed inside the conditions, so a malformed one falls through to the
        // usage text.
        if (a == "--devices") devices = atoi(v);
        else if (a == "--hosts") hosts = atoi(v);
        else if (a == "--seconds") seconds = atoi(v);
        else if (a == "--monitor-cpus" && ParseCpus(v, monitorCpus)) {
        } else if (a == "--sim-cpus" && ParseCpus(v, simCpus)) simGiven = true;
        else {
            Usage();
            return 2;
        }
    }
    if (devices < 1 || devices > 20000 || hosts < 0 || seconds < 1) {
        Usage();
        return 2;
    }
    if (!simGiven) {
        CPU_ZERO(&simCpus);
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        for (int c = 0; c < online; ++c)
            if (!CPU_ISSET(c, &monitorCpus)) CPU_SET(c, &simCpus);
        // If the monitor has every CPU, as with the default 0-1 on a two-CPU machine, both sides
        // share them.
        if (CPU_COUNT(&simCpus) == 0) simCpus = monitorCpus;
    }
    // A thread and a few sockets per device on each side.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Raised to the hard limit before the fork, so the child inherits it.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    // Mapped before the fork; being shared, it shows the child's writes to the parent.
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, SharedSize(devices), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) RunSimulator(shared, devices, hosts, simCpus);

    // Done before any device is added, so that threads started from here on inherit the monitor's
    // CPUs.
    if (sched_setaffinity(0, sizeof monitorCpus, &monitorCpus) != 0) perror("scale_run: monitor CPUs");
    printf("scale_run: %d devices x %d hosts, poll interval 1 s, monitor on %d CPUs, simulator on %d\n", devices,
           hosts, CPU_COUNT(&monitorCpus), CPU_COUNT(&simCpus));
    // Waits up to 600 * 100 ms, one minute. The check below treats a reported failure and a
    // simulator still at 0 alike.
    for (int i = 0; i < 600 && shared->ready == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (shared->ready != 1) {
        fprintf(stderr, "scale_run: the simulator did not start\n");
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        return 1;
    }
    std::atomic<int64_t>* last = LastStatus(shared);
    const uint16_t* ports = Ports(shared, devices);

    // An array, because mkdtemp writes the real name over the X's.
    char moduleDir[] = "/tmp/scale_run-XXXXXX";
    if (!mkdtemp(moduleDir)) return 1;
    SetModuleDirForTest(moduleDir);  // config.ini of the stop lands here
    InstallDeviceConfigOps();
    ChangeSettings([](Settings& s) { s.DeviceQueryInterval = 1; });

    // Start: every device added, then the window's one-second pass until each has been polled.
    const auto start = Clock::now();
    // Taken before the first device is added, so a later status time proves a poll of this run.
    const int64_t startMs = NowMs();
    for (int i = 0; i < devices; ++i) {
        std::string address = "127.0.0.1:" + std::to_string(ports[i]);
        // The credentials must match the defaults of FwSimOptions, which the simulator leaves
        // unchanged.
        AddDevice(address.c_str(), "admin", "admin");
    }
    const double addSeconds = Seconds(Clock::now() - start);
    int polled = 0;
    // Gives up after 120 passes and measures anyway; the line printed below tells how many devices
    // had been polled.
    for (int t = 0; t < 120 && polled < devices; ++t) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        RefreshAndCheck();
        polled = 0;
        for (int i = 0; i < devices; ++i) polled += last[i].load() > startMs;
    }
    printf("started: %d devices added in %.2f s; %d of them polled after %.1f s\n", devices, addSeconds, polled,
           Seconds(Clock::now() - start));

    // Measure: one pass a second on this thread, as the window runs it.
    std::vector<double> ages, passes, lastAges;
    const double cpu0 = CpuSeconds();
    const auto window0 = Clock::now();
    for (int t = 0; t < seconds; ++t) {
        // Waits for fixed points counted from the window's start, so the time of a pass doesn't
        // add up as drift. After a pass longer than a second the next one starts at once.
        std::this_thread::sleep_until(window0 + std::chrono::seconds(t + 1));
        const auto p0 = Clock::now();
        RefreshAndCheck();
        passes.push_back(Seconds(Clock::now() - p0) * 1000);
        const int64_t now = NowMs();
        for (int i = 0; i < devices; ++i) {
            const int64_t at = last[i].load();
            // A device not polled yet counts with the time since the start, so it raises the ages
            // instead of dropping out of them.
            const double age = at > startMs ? static_cast<double>(now - at) / 1000 : Seconds(Clock::now() - start);
            ages.push_back(age);
            if (t == seconds - 1) lastAges.push_back(age);
        }
    }
    const double wall = Seconds(Clock::now() - window0);
    const double cpu = CpuSeconds() - cpu0;
    int states[7] = {};
    {
        std::lock_guard<CLock> g(g_DevicesLock);
        for (DeviceInfo* d : g_Devices) {
            const int s = d->state;
            if (s >= 0 && s < 7) ++states[s];
        }
    }
    // Read before the stop, while the devices and their threads still exist.
    const long rss = StatusKb("VmRSS:"), hwm = StatusKb("VmHWM:"), threads = StatusKb("Threads:");

    // Stop as at exit: config.ini written, every device stopped and deleted.
    const auto stop0 = Clock::now();
    SaveConfig("config.ini");
    const double stopSeconds = Seconds(Clock::now() - stop0);

    // Set only after the stop has been timed, so the devices are stopped against a simulator that
    // still answers.
    shared->quit = 1;
    int status = 0;
    waitpid(child, &status, 0);
    std::string rm = std::string("rm -rf '") + moduleDir + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "scale_run: %s left behind\n", moduleDir);

    printf("measured %.1f s:\n", wall);
    // 30 s of CPU in a 30 s window on 2 CPUs prints as 50 % of the two and 100 % of one.
    printf("  CPU: %.2f s = %.1f %% of %d CPUs (%.1f %% of one)\n", cpu, 100 * cpu / wall / CPU_COUNT(&monitorCpus),
           CPU_COUNT(&monitorCpus), 100 * cpu / wall);
    printf("  memory: resident %.1f MiB, peak %.1f MiB; %ld threads\n", static_cast<double>(rss) / 1024,
           static_cast<double>(hwm) / 1024, threads);
    printf("  states at the end: running %d, alarm %d, logged in %d, login %d, failed %d, bad address %d, stopped %d\n",
           states[DeviceState_Running], states[DeviceState_Alarm], states[DeviceState_LoggedIn],
           states[DeviceState_Login], states[DeviceState_Failed], states[DeviceState_BadAddress],
           states[DeviceState_Stopped]);
    PrintDistribution("  latest poll age, every second:", ages, "s");
    PrintDistribution("  latest poll age, last second:", lastAges, "s");
    PrintDistribution("  one-second pass:", passes, "ms");
    printf("  stop all devices (as at exit): %.2f s\n", stopSeconds);
    return 0;
}
