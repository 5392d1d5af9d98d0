// soak: the whole monitor without its window, under load, for a set time.
//
// Simulated devices with moving figures are polled without pause; the
// one-second evaluation runs every 50-100 ms; settings, host parameters and
// groups change while it runs; devices are added, replaced and deleted;
// every check raises alarms, on every channel, with recording stand-ins for
// the window and the mailer, a loopback SMS gateway and a syslog receiver;
// diversions run their script against a loopback router. At the end it checks
// that ostiv.log holds every alarm whole, that flowdiv.log holds no secret,
// and that no thread is left, and prints its figures. Built without the
// window layer, so it runs under ThreadSanitizer.
//
//   soak [--seconds N] [--devices N] [--fwsim PROGRAM]
// With SOAK_KEEP set in the environment the logs are kept also after a pass.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alarm/channel_services.h"
#include "alarm/evaluation.h"
#include "alarm/notify.h"
#include "core/config.h"
#include "core/hosts_groups.h"
#include "core/scrambler.h"
#include "core/settings.h"
#include "core/stores.h"
#include "core/thread.h"
#include "device/device.h"
#include "flowdiv/flow_division.h"
#include "tools/http_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

int ThreadCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

// Listening loopback socket; 0 on failure.
int Listen(int type, uint16_t& port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        (type == SOCK_STREAM && listen(fd, 64) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Channels 1 and 2 as the window would take them, counted.
class RecordingWindow : public IAlarmWindowServices {
public:
    std::atomic<long> flashes{0}, rings{0};
    void ShowAndFlashMainWindow() override { ++flashes; }
    void PlayRingLooping(const char* path) override {
        if (path && *path) ++rings;
    }
    void StopRing() override {}
};

// Channel 3: every mail handed over, counted, none sent.
class RecordingMailer : public IAlarmMailer {
public:
    std::atomic<long> mails{0};
    bool IsValidMailAddress(const char* address) override { return address && strchr(address, '@'); }
    bool SendMail(const char*, const char*, const char (*)[256], int, const char*, const char*, const char* subject,
                  const char*) override {
        if (subject) ++mails;
        return true;
    }
};

// Syslog datagrams, counted.
class SyslogReceiver {
public:
    bool Start() {
        m_Fd = Listen(SOCK_DGRAM, m_Port);
        if (m_Fd < 0) return false;
        int size = 8 << 20;
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        m_Thread = std::thread([this] {
            char buffer[65536];
            while (!m_Stop) {
                pollfd p{m_Fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                if (recv(m_Fd, buffer, sizeof buffer, 0) > 0) ++datagrams;
            }
        });
        return true;
    }
    void Stop() {
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
        if (m_Fd >= 0) close(m_Fd);
        m_Fd = -1;
    }
    uint16_t Port() const { return m_Port; }
    std::atomic<long> datagrams{0};

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// A router on loopback: asks for one telnet option, then gives a prompt after
// every line it is sent, until the other side shuts its sending side.
class LoopbackRouter {
public:
    bool Start() {
        m_Fd = Listen(SOCK_STREAM, m_Port);
        if (m_Fd < 0) return false;
        m_Acceptor = std::thread([this] { Accept(); });
        return true;
    }
    void Stop() {
        m_Stop = true;
        if (m_Acceptor.joinable()) m_Acceptor.join();
        std::lock_guard<std::mutex> g(m_Lock);
        for (std::thread& t : m_Sessions) t.join();
        m_Sessions.clear();
        if (m_Fd >= 0) close(m_Fd);
        m_Fd = -1;
    }
    uint16_t Port() const { return m_Port; }
    std::atomic<long> sessions{0}, lines{0};

private:
    void Accept() {
        while (!m_Stop) {
            pollfd p{m_Fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept(m_Fd, nullptr, nullptr);
            if (c < 0) continue;
            ++sessions;
            std::lock_guard<std::mutex> g(m_Lock);
            m_Sessions.emplace_back([this, c] { Serve(c); });
        }
    }
    void Serve(int c) {
        static const char kHello[] = "\xff\xfd\x03";
        send(c, kHello, 3, MSG_NOSIGNAL);
        std::string pending;
        auto deadline = Clock::now() + std::chrono::seconds(60);
        bool prompted = false;
        while (!m_Stop && Clock::now() < deadline) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t n = recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            if (!prompted && static_cast<unsigned char>(pending[0]) == 0xff) {
                // The option reply: now the prompt.
                pending.clear();
                prompted = true;
                send(c, "\r\nrouter> ", 10, MSG_NOSIGNAL);
                continue;
            }
            size_t lf;
            while ((lf = pending.find('\n')) != std::string::npos) {
                pending.erase(0, lf + 1);
                ++lines;
                send(c, "\r\nrouter> ", 10, MSG_NOSIGNAL);
            }
        }
        close(c);
    }

    int m_Fd = -1;
    uint16_t m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::thread m_Acceptor;
    std::mutex m_Lock;
    std::vector<std::thread> m_Sessions;
};

std::string ReadAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "Thu Dec 17 04:05:59 2026\r\n  " at p.
bool IsEntryStart(const std::string& log, size_t p) {
    static const char* const days = "SunMonTueWedThuFriSat";
    static const char* const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (p + 28 > log.size()) return false;
    auto digit = [&](size_t i) { return log[p + i] >= '0' && log[p + i] <= '9'; };
    bool dayOk = false, monthOk = false;
    for (int i = 0; i < 7; ++i) dayOk = dayOk || log.compare(p, 3, days + 3 * i, 3) == 0;
    for (int i = 0; i < 12; ++i) monthOk = monthOk || log.compare(p + 4, 3, months + 3 * i, 3) == 0;
    return dayOk && monthOk && log[p + 3] == ' ' && log[p + 7] == ' ' && (log[p + 8] == ' ' || digit(8)) &&
           digit(9) && log[p + 10] == ' ' && digit(11) && digit(12) && log[p + 13] == ':' && digit(14) &&
           digit(15) && log[p + 16] == ':' && digit(17) && digit(18) && log[p + 19] == ' ' && digit(20) &&
           digit(21) && digit(22) && digit(23) && log.compare(p + 24, 4, "\r\n  ") == 0;
}

// The texts of ostiv.log's entries, each as the alarm gave it; false when the
// file holds anything that is not a whole entry.
bool ReadLogEntries(const std::string& log, std::vector<std::string>& texts) {
    size_t p = 0;
    while (p < log.size()) {
        if (!IsEntryStart(log, p)) return false;
        size_t start = p + 28, end = start;
        for (;;) {
            end = log.find("\r\n", end);
            if (end == std::string::npos) return false;
            if (end + 2 == log.size() || IsEntryStart(log, end + 2)) break;
            end += 2;
        }
        std::string text = log.substr(start, end - start);
        std::string plain;
        for (size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
        texts.push_back(plain);
        p = end + 2;
    }
    return true;
}

// The simulated devices stand for machines of their own: the fwsim program in
// a process of its own, taking only the processor time that the monitor
// leaves (its thread per connection would otherwise crowd the monitor's
// threads, above all under ThreadSanitizer on two cores).
class Simulator {
public:
    bool Start(const std::string& program, int devices, int hosts) {
        int out[2];
        if (pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sched_param none{};
        posix_spawnattr_setschedpolicy(&attr, SCHED_IDLE);
        posix_spawnattr_setschedparam(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSCHEDULER);
        const std::string n = std::to_string(devices), h = std::to_string(hosts);
        const char* argv[] = {program.c_str(), "--port", "0", "--devices", n.c_str(), "--hosts", h.c_str(),
                              "--changing", nullptr};
        int rc = posix_spawn(&m_Pid, program.c_str(), &actions, &attr, const_cast<char**>(argv), environ);
        if (rc != 0) {  // a system that refuses the idle policy: at normal priority then
            posix_spawnattr_setflags(&attr, 0);
            rc = posix_spawn(&m_Pid, program.c_str(), &actions, &attr, const_cast<char**>(argv), environ);
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            m_Pid = -1;
            return false;
        }
        m_Out = fdopen(out[0], "r");
        char line[256];
        while (static_cast<int>(addresses.size()) < devices && m_Out && fgets(line, sizeof line, m_Out)) {
            const char* at = strstr(line, "127.0.0.1:");
            if (!at) break;
            std::string address(at);
            while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
            addresses.push_back(address);
        }
        return static_cast<int>(addresses.size()) == devices;
    }
    // Ends the program; its last line tells what it served.
    void Stop() {
        if (m_Pid < 0) return;
        kill(m_Pid, SIGTERM);
        char line[256];
        while (m_Out && fgets(line, sizeof line, m_Out))
            sscanf(line, "served %ld status pages, %ld logins", &polls, &logins);
        if (m_Out) fclose(m_Out);
        m_Out = nullptr;
        int status = 0;
        waitpid(m_Pid, &status, 0);
        m_Pid = -1;
    }
    ~Simulator() { Stop(); }
    std::vector<std::string> addresses;
    long polls = 0, logins = 0;

private:
    pid_t m_Pid = -1;
    FILE* m_Out = nullptr;
};

// Every job queued before it has run when this one runs.
std::atomic<bool> g_JobsDone{false};
int32_t LastJob(uint32_t, uint32_t, uint32_t, uint32_t) {
    g_JobsDone = true;
    return 0;
}

struct Figures {
    long passes = 0, added = 0, replaced = 0, deleted = 0, settingChanges = 0, manualJobs = 0;
    long alarms = 0;
    long passMsTotal = 0, passMsMax = 0;
    std::map<std::string, long> expected;  // alarm text -> times, from the event list
};

// Takes the alarms that passed since the last call out of the event list.
void DrainEvents(Figures& f) {
    std::lock_guard<CLock> g(g_EventsLock);
    for (const EventRecord& e : g_Events) {
        ++f.alarms;
        ++f.expected[e.text];
    }
    g_Events.clear();
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60, devices = 64;
    std::string fwsim = OSTIV_BINARY_DIR "/tools/fwsim";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--seconds")) seconds = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--devices")) devices = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--fwsim")) fwsim = argv[i + 1];
    }
    if (seconds < 1 || devices < 2) {
        fprintf(stderr, "usage: soak [--seconds N] [--devices N] [--fwsim PROGRAM]\n");
        return 2;
    }
    // The first thread a process starts makes ThreadSanitizer start its own
    // background thread: count after one.
    std::thread([] {}).join();
    const int threadsAtStart = ThreadCount();
    if (char* whole = realpath(fwsim.c_str(), nullptr)) {  // the folder changes below
        fwsim = whole;
        free(whole);
    }

    // The logs go to the current folder: a folder of our own.
    char folder[] = "/tmp/ostiv-soak-XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0) return 2;
    SetModuleDirForTest(folder);
    std::ofstream(std::string(folder) + "/ring.wav") << "RIFF";

    // Peers. Spare simulated devices are added during the run.
    Simulator sim;
    std::atomic<long> smsRequests{0};
    HttpPeer sms([&smsRequests](const PeerRequest&) {
        ++smsRequests;
        PeerResponse r;
        r.body = "ok";
        return r;
    });
    SyslogReceiver syslog;
    LoopbackRouter router;
    if (!sim.Start(fwsim, devices + devices / 4 + 1, 8) || !sms.Start() || !syslog.Start() || !router.Start()) {
        fprintf(stderr, "soak: cannot start the loopback peers\n");
        return 2;
    }

    RecordingWindow window;
    RecordingMailer mailer;
    InstallAlarmWindowServices(&window);
    InstallAlarmMailer(&mailer);
    g_SyslogSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SetPollStepForTesting(50);

    const std::string secret = "soak-secret-7";
    ChangeSettings([&](Settings& s) {
        s.DeviceQueryInterval = 0;
        s.NotifyInterval = 5;  // bounds the alarm storm: every check fires, all the time
        s.TopHosts = 10;
        for (char* t : {s.Notify_GlobalFlow, s.Notify_GlobalPPS, s.Notify_GlobalLink, s.Notify_DeviceFlow,
                        s.Notify_DevicePPS, s.Notify_DeviceLink, s.Notify_HostFlow, s.Notify_HostPPS,
                        s.Notify_HostLink})
            strcpy(t, "1");
        for (auto& t : s.AttackNotify) strcpy(t, "1");
        snprintf(s.SyslogServer, sizeof s.SyslogServer, "127.0.0.1:%u", syslog.Port());
        snprintf(s.SMS_Gateway, sizeof s.SMS_Gateway, "127.0.0.1:%u", sms.Port());
        strcpy(s.SMS_Channel, "soak");
        snprintf(s.Ring_Path, sizeof s.Ring_Path, "%s/ring.wav", folder);
        strcpy(s.Mail_Server, "127.0.0.1");
        strcpy(s.Mail_Sender, "alarm@soak.test");
        strcpy(s.Mail_Receivers[0], "ops@soak.test");
        strcpy(s.GlobalFlowDivisionTrigger, "1");
        strcpy(s.GlobalFlowDivisionThreshold, "0");
        s.GlobalFlowDivisionHosts = 2;
        s.GlobalFlowDivisionReleaseTime = 2;
        std::string script = "<telnet 127.0.0.1:" + std::to_string(router.Port()) +
                             ">\r\nenable\r\n<<####" + secret +
                             "####>>\r\n<FLOWDIV_CANCEL_KEYWORD>no </FLOWDIV_CANCEL_KEYWORD>ip route "
                             "<HOST_NETWORK> <HOST_NETMASK> <NEXTHOP>null0</NEXTHOP>\r\n";
        ScrambleMarkedSegments(script);
        SetText(s.FlowDivisionParam, script);
    });

    g_TaskThread.StartThread();
    const std::vector<std::string>& addresses = sim.addresses;
    std::vector<bool> active(addresses.size(), false);
    for (int i = 0; i < devices; ++i) {
        AddDevice(addresses[i].c_str(), "admin", "admin");
        active[i] = true;
    }

    Figures f;
    std::mt19937 rng(12345);
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    auto nextChurn = Clock::now(), nextJob = Clock::now(), nextGroups = Clock::now();
    int tick = 0;
    auto nextPass = Clock::now();
    while (Clock::now() < deadline) {
        // A pass every 50-100 ms, start to start; a pass that took longer is
        // followed at once by the next.
        nextPass += std::chrono::milliseconds(50 + rng() % 51);
        std::this_thread::sleep_until(nextPass);
        if (nextPass < Clock::now()) nextPass = Clock::now();
        const auto passStart = Clock::now();
        RefreshAndCheck();
        const long passMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - passStart).count();
        f.passMsTotal += passMs;
        f.passMsMax = std::max(f.passMsMax, passMs);
        ++f.passes;
        DrainEvents(f);
        ++tick;

        // Settings: each check moves to the next channel, and the options change.
        ChangeSettings([&](Settings& s) {
            int32_t* modes[] = {&s.NotifyMode_GlobalFlow, &s.NotifyMode_GlobalPPS, &s.NotifyMode_GlobalLink,
                                &s.NotifyMode_DeviceFlow, &s.NotifyMode_DevicePPS, &s.NotifyMode_DeviceLink,
                                &s.NotifyMode_HostFlow,   &s.NotifyMode_HostPPS,   &s.NotifyMode_HostLink};
            for (size_t i = 0; i < std::size(modes); ++i) *modes[i] = static_cast<int32_t>((tick + i) % 5);
            for (int r = 0; r < RATE_COUNT; ++r) s.AttackNotifyMode[r] = (tick + r) % 5;
            s.CalcOption_Flow = tick % 3;
            s.CalcOption_PPS = (tick / 3) % 3;
            s.CalcOption_Link = (tick / 7) % 5;
            s.TopHosts = 5 + tick % 11;
        });
        ++f.settingChanges;

        if (Clock::now() >= nextChurn) {
            nextChurn = Clock::now() + std::chrono::milliseconds(300);
            size_t i = rng() % addresses.size();
            if (!active[i]) {
                AddDevice(addresses[i].c_str(), "admin", "admin");
                active[i] = true;
                ++f.added;
            } else if (rng() % 2) {
                AddDevice(addresses[i].c_str(), "admin", "admin");  // same address: replaced
                ++f.replaced;
            } else {
                StopDevices(addresses[i].c_str());  // deleted by the next pass
                active[i] = false;
                ++f.deleted;
            }
        }
        if (Clock::now() >= nextJob) {
            nextJob = Clock::now() + std::chrono::milliseconds(700);
            uint32_t host = htonl(0x0A630000u | (rng() % 8));  // 10.99.0.x
            StartFlowDivision(host, 0xFFFFFFFFu, 0, rng() % 2 ? time(nullptr) + 1 : 0);
            ++f.manualJobs;
        }
        if (Clock::now() >= nextGroups) {
            // Host parameters and groups, as their dialogs change them.
            nextGroups = Clock::now() + std::chrono::seconds(2);
            HostConfig cfg;
            cfg.address = htonl(0x0A000001u | ((rng() % 4) << 16));  // 10.<device>.0.1
            cfg.netmask = 0xFFFFFFFFu;
            cfg.flow_notify = 1;
            cfg.flow_division = (rng() % 2) ? 1.0f : 0.0f;
            cfg.release_time = 2;
            g_HostConfigs[cfg.address] = cfg;
            HostGroup group;
            group.group_id = static_cast<int32_t>(tick % 3);
            SetText(group.group_name, "soak");
            group.max_hosts = 2;
            group.trigger = 1;
            group.release_time = 2;
            group.hosts = (std::string("10.") + std::to_string(rng() % 4) + ".0.1-10.3.0.12\r\n10.5.0.0/24").c_str();
            g_HostGroups.clear();
            g_HostGroups[static_cast<uint32_t>(group.group_id)] = group;
            RebuildGroupAddressMap();
        }
    }

    // The end: every device told to stop and deleted by the passes, every
    // queued job done against a router that hangs up.
    StopDevices();
    auto stopDeadline = Clock::now() + std::chrono::seconds(30);
    size_t left = 1;
    while (left != 0 && Clock::now() < stopDeadline) {
        RefreshAndCheck();
        DrainEvents(f);
        std::lock_guard<CLock> g(g_DevicesLock);
        left = g_Devices.size();
        if (left) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool ok = true;
    if (left != 0) {
        fprintf(stderr, "soak: %zu devices still running 30 s after the stop\n", left);
        ok = false;
    }
    router.Stop();
    g_TaskThread.AddTask(LastJob, 0, 0, 0, 0);
    auto jobsDeadline = Clock::now() + std::chrono::seconds(60);
    while (!g_JobsDone && Clock::now() < jobsDeadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!g_JobsDone) {
        fprintf(stderr, "soak: the queued jobs did not end within 60 s\n");
        ok = false;
    }
    g_TaskThread.Stop();
    InstallAlarmWindowServices(nullptr);
    InstallAlarmMailer(nullptr);
    DrainEvents(f);
    sim.Stop();
    const long polls = sim.polls, logins = sim.logins;
    sms.Stop();
    syslog.Stop();
    close(g_SyslogSocket);
    g_SyslogSocket = -1;

    // ostiv.log: one whole entry per alarm that passed, nothing else.
    std::vector<std::string> texts;
    const std::string log = ReadAll("ostiv.log");
    if (!ReadLogEntries(log, texts)) {
        fprintf(stderr, "soak: ostiv.log holds a torn entry\n");
        ok = false;
    }
    std::map<std::string, long> found;
    for (const std::string& t : texts) ++found[t];
    if (found != f.expected) {
        long missing = 0, extra = 0;
        for (const auto& [text, n] : f.expected) missing += std::max(0L, n - (found.count(text) ? found[text] : 0));
        for (const auto& [text, n] : found) {
            auto it = f.expected.find(text);
            extra += std::max(0L, n - (it == f.expected.end() ? 0 : it->second));
        }
        fprintf(stderr, "soak: ostiv.log differs from the alarms: %ld missing, %ld not raised\n", missing, extra);
        ok = false;
    }
    const std::string flowLog = ReadAll("flowdiv.log");
    long blocks = 0, unreached = 0;
    for (size_t p = 0; (p = flowLog.find("Flow Division by Telnet : host ", p)) != std::string::npos; ++p) ++blocks;
    for (size_t p = 0; (p = flowLog.find("!!! error connecting server", p)) != std::string::npos; ++p) ++unreached;
    if (flowLog.find(secret) != std::string::npos) {
        fprintf(stderr, "soak: flowdiv.log holds the secret\n");
        ok = false;
    }

    // Threads: only the ones the process started with. An ended thread can
    // take a moment to leave the list.
    int threads = ThreadCount();
    for (int i = 0; i < 100 && threads > threadsAtStart; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        threads = ThreadCount();
    }
    if (threads != threadsAtStart) {
        fprintf(stderr, "soak: %d threads left behind (%d at the start)\n", threads - threadsAtStart, threadsAtStart);
        ok = false;
    }

    const long channelCounts[] = {window.flashes, window.rings, mailer.mails, smsRequests};
    const char* const channelNames[] = {"flash", "ring", "mail", "SMS"};
    for (int i = 0; i < 4; ++i) {
        if (channelCounts[i] == 0) {
            fprintf(stderr, "soak: no alarm reached the %s channel\n", channelNames[i]);
            ok = false;
        }
    }
    if (polls == 0 || f.alarms == 0 || blocks == 0) ok = false;

    printf("soak: %d s, %d devices (+%ld added, %ld replaced, %ld deleted)\n", seconds, devices, f.added,
           f.replaced, f.deleted);
    printf("  polls %ld (logins %ld), passes %ld (%.1f ms each, at most %ld ms), settings changes %ld\n", polls,
           logins, f.passes, f.passes ? static_cast<double>(f.passMsTotal) / static_cast<double>(f.passes) : 0.0,
           f.passMsMax, f.settingChanges);
    printf("  alarms %ld: log only %ld, flash %ld, ring %ld, mail %ld, SMS %ld; syslog datagrams %ld; "
           "ostiv.log entries %zu\n",
           f.alarms, f.alarms - channelCounts[0] - channelCounts[1] - channelCounts[2] - channelCounts[3],
           channelCounts[0], channelCounts[1], channelCounts[2], channelCounts[3], syslog.datagrams.load(),
           texts.size());
    printf("  jobs: %ld manual requests; %ld flowdiv.log blocks, %ld played to the router (%ld sessions, %ld lines),\n"
           "        %ld queued at the end and ended against the stopped router\n",
           f.manualJobs, blocks, blocks - unreached, router.sessions.load(), router.lines.load(), unreached);
    printf("  threads left %d; %s\n", threads - threadsAtStart, ok ? "OK" : "FAILED");

    std::error_code ignored;
    if (chdir("/") != 0) {
    }
    if (ok && !getenv("SOAK_KEEP")) std::filesystem::remove_all(folder, ignored);
    else fprintf(stderr, "soak: logs kept in %s\n", folder);
    return ok ? 0 : 1;
}
