// The program itself ended by a stop signal: it leaves the way OK in the exit
// confirmation does, writing the settings files beside it; a further signal
// within 2 s is part of the same stop, a later one ends it at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/scrambler.h"
#include "tests/app/locked_database.h"
#include "tests/support/silent_listener.h"
#include "tools/fwsim_device.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program's own writer leaves no comment: a file that still has this line
// was not written.
const char kMark[] = "; written by the test\r\n";
const char kHosts[] = "address=10.1.2.3;netmask=255.255.255.0;pps_notify=500;\r\n";
const char kGroups[] =
    "group_id=4;group_name=web;trigger=1.50;threshold=0.50;max_hosts=3;release_time=60;hosts=10.1.2.0/24;\r\n";

template <class Condition>
bool WaitUntil(Condition condition, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The program file linked (or copied) into a folder of its own, started there:
// its settings files lie beside it as beside an installed program, and its
// log goes to that folder too.
class Program {
public:
    Program() {
        char dir[] = "/tmp/ostiv_run_XXXXXX";
        if (!mkdtemp(dir)) return;
        m_Dir = std::string(dir) + "/";
        const std::string built = std::string(OSTIV_BINARY_DIR) + "/app/ostiv";
        std::error_code error;
        if (link(built.c_str(), (m_Dir + "ostiv").c_str()) != 0)
            std::filesystem::copy_file(built, m_Dir + "ostiv", error);
    }
    ~Program() {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        if (!m_Dir.empty()) std::filesystem::remove_all(m_Dir);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    const std::string& Dir() const { return m_Dir; }
    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(m_Dir + name, std::ios::binary) << content;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(m_Dir + name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // preload: a library loaded into the program ahead of its own.
    bool Start(const char* preload = nullptr) {
        const std::string program = m_Dir + "ostiv", errors = m_Dir + "stderr.txt";
        if (access(program.c_str(), X_OK) != 0) return false;
        m_Pid = fork();
        if (m_Pid == 0) {
            if (preload) {
                setenv("LD_PRELOAD", preload, 1);
                // The sanitizer runtime then no longer comes first; that is meant.
                const char* asan = getenv("ASAN_OPTIONS");
                setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
            }
            const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 2) < 0 || chdir(m_Dir.c_str()) != 0) _exit(127);
            execl(program.c_str(), "ostiv", static_cast<char*>(nullptr));
            _exit(127);
        }
        return m_Pid > 0;
    }
    void Signal(int signo) const { kill(m_Pid, signo); }
    // Whether a signal sent to the process still waits to be taken.
    bool Pending(int signo) const {
        std::ifstream status("/proc/" + std::to_string(m_Pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1;
        return false;
    }
    // The wait status once the process has ended within the limit; -1 if not.
    int WaitEnd(Clock::duration limit) {
        int status = -1;
        const bool ended = WaitUntil([&] { return waitpid(m_Pid, &status, WNOHANG) == m_Pid; }, limit);
        if (!ended) return -1;
        m_Pid = 0;
        return status;
    }

private:
    std::string m_Dir;
    pid_t m_Pid = 0;
};

// A device of the simulator in config.ini; the program is under way once it
// has polled it.
struct Device {
    Device() {
        FwSimOptions options;
        options.hosts = 4;
        sim = std::make_unique<FwSim>(options);
        started = sim->Start();
    }
    std::string Line() const {
        return "device = 127.0.0.1:" + std::to_string(sim->Device(0).Port()) + ", admin, " + ScrambleText("admin") + "\r\n";
    }
    bool Polled() const {
        return WaitUntil([this] { return sim->Device(0).Counters().statusServed > 0; }, 20s);
    }
    std::unique_ptr<FwSim> sim;
    bool started = false;
};

TEST(StopSignal, EndsTheProgramThroughTheExitAndWritesTheSettingsFiles) {
    const struct {
        const char* what;
        int signo;
        int alsoAtOnce;          // 0, or a signal sent right after the first
        const char* dsn;         // a database whose connect fails opens an error box at start-up
        const char* unwritable;  // a settings file that cannot be replaced
    } cases[] = {
        {"SIGTERM in the main window", SIGTERM, 0, "", ""},
        {"SIGINT with the database error box open", SIGINT, 0, "DRIVER=/nonexistent/odbc-driver.so", ""},
        {"SIGHUP, hosts.ini cannot be written", SIGHUP, 0, "", "hosts.ini"},
        // The end of a login session, and a system stop.
        {"SIGTERM and SIGHUP at once", SIGTERM, SIGHUP, "", ""},
        {"SIGHUP twice", SIGHUP, SIGHUP, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device device;
        ASSERT_TRUE(device.started);
        Program program;
        std::string config = kMark + device.Line() + "TopHosts = 12\r\n";
        if (c.dsn[0]) config += std::string("DatabaseDSN = ") + c.dsn + "\r\n";
        program.Write("config.ini", config);
        program.Write("hosts.ini", std::string(kMark) + kHosts);
        program.Write("groups.ini", std::string(kMark) + kGroups);
        if (c.unwritable[0]) {
            ASSERT_EQ(mkdir((program.Dir() + c.unwritable + ".tmp").c_str(), 0755), 0);
        }

        ASSERT_TRUE(program.Start());
        ASSERT_TRUE(device.Polled());
        const auto sent = Clock::now();
        program.Signal(c.signo);
        if (c.alsoAtOnce) {
            // Taken apart, not merged by the kernel into one pending signal.
            WaitUntil([&] { return !program.Pending(c.signo); }, 1s);
            program.Signal(c.alsoAtOnce);
        }
        const int status = program.WaitEnd(20s);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        ASSERT_NE(status, -1) << "still running";
        std::cout << c.what << ": ended " << ms << " ms after the signal\n";
        EXPECT_LT(ms, 10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

        const std::string written = program.Read("config.ini");
        EXPECT_EQ(written.rfind(device.Line(), 0), 0u) << written;  // the device, stopped and collected
        EXPECT_NE(written.find("\r\nTopHosts = 12\r\n"), std::string::npos);
        EXPECT_EQ(written.find(kMark), std::string::npos);
        EXPECT_EQ(program.Read("groups.ini"), kGroups);
        const std::string errors = program.Read("stderr.txt");
        if (c.unwritable[0]) {
            EXPECT_EQ(program.Read("hosts.ini"), std::string(kMark) + kHosts);  // the old content kept
            // Named as the box names it, with the reason.
            EXPECT_NE(errors.find("无法保存设置文件\nhosts.ini: " + program.Dir() + "hosts.ini.tmp: "), std::string::npos)
                << errors;
        } else {
            EXPECT_EQ(program.Read("hosts.ini"), kHosts);
            EXPECT_EQ(errors.find("无法保存设置文件"), std::string::npos) << errors;
        }
    }
}

// The window's thread waits on a database server that never answers, so the
// first signal's exit cannot start yet; the second one does not wait for it.
TEST(StopSignal, SecondSignalEndsTheProgramAtOnce) {
    SilentListener silent;
    ASSERT_NE(silent.port, 0);
    const std::string dsn = dbtest::PostgresConnectionStringAt(silent.port);
    if (dsn.empty()) GTEST_SKIP() << "no PostgreSQL ODBC driver";
    Device device;
    ASSERT_TRUE(device.started);
    Program program;
    // The devices start before the database connects.
    program.Write("config.ini", device.Line() + "DatabaseDSN = " + dsn + "\r\n");
    ASSERT_TRUE(program.Start());
    ASSERT_TRUE(device.Polled());

    program.Signal(SIGTERM);
    // Taken, so the next one is a second signal and not merged into the first,
    // and late enough not to count as part of the same request.
    ASSERT_TRUE(WaitUntil([&] { return !program.Pending(SIGTERM); }, 10s));
    std::this_thread::sleep_for(2500ms);
    const auto sent = Clock::now();
    program.Signal(SIGTERM);
    const int status = program.WaitEnd(20s);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    ASSERT_NE(status, -1) << "still running";
    std::cout << "second signal: ended " << ms << " ms after it\n";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << "wait status " << status;
    EXPECT_LT(ms, std::chrono::milliseconds(dbtest::LoginTimeoutSeconds() * 1000).count() / 2);
}

// An SMTP server on the mail port of a loopback address of its own (the
// program always dials port 25) that takes connections and never answers.
struct MuteSmtpServer {
    int fd = -1;
    std::string address;
    MuteSmtpServer() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(25);
        // Apart from other runs of the suite on the same machine.
        const uint32_t host = 0x7F190001u + ((static_cast<uint32_t>(getpid()) % 60000u) << 8);
        a.sin_addr.s_addr = htonl(host);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) return;
        char text[INET_ADDRSTRLEN];
        address = inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    }
    ~MuteSmtpServer() { close(fd); }
    MuteSmtpServer(const MuteSmtpServer&) = delete;
    MuteSmtpServer& operator=(const MuteSmtpServer&) = delete;
    // Takes the connections waiting; the count of all taken so far.
    size_t Take() {
        for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) sessions.push_back(c);
        return sessions.size();
    }
    std::vector<int> sessions;  // left open, silent, until the end
};

// The pass mails host alarms to a server that never answers, and a stop
// signal comes while the mails are under way: the settings files are written
// at once, the mails not yet made are named in ostiv.log, and the process ends
// after the one mail under way.
TEST(StopSignal, WhileThePassMailsToAMuteServerTheSettingsAreWrittenAtOnce) {
    MuteSmtpServer smtp;
    if (smtp.address.empty()) GTEST_SKIP() << "cannot listen on port 25";
    FwSimOptions options;
    options.hosts = 6;
    FwSim sim(options);
    ASSERT_TRUE(sim.Start());
    Program program;
    const std::string device =
        "device = 127.0.0.1:" + std::to_string(sim.Device(0).Port()) + ", admin, " + ScrambleText("admin") + "\r\n";
    program.Write("config.ini", kMark + device + "Notify_HostLink = 1\r\nNotifyMode_HostLink = 3\r\n" +
                                    "Mail_Server = " + smtp.address + "\r\nMail_Sender = monitor@x.test\r\n" +
                                    "Mail_Receivers1 = ops@x.test\r\n");
    ASSERT_TRUE(program.Start());
    ASSERT_TRUE(WaitUntil([&] { return smtp.Take() >= 1; }, 20s));
    std::this_thread::sleep_for(2s);

    const auto sent = Clock::now();
    program.Signal(SIGTERM);
    Clock::duration written{};
    int status = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            smtp.Take();
            if (written == Clock::duration{} && program.Read("config.ini").find(kMark) == std::string::npos)
                written = Clock::now() - sent;
            status = program.WaitEnd(0s);
            return status != -1;
        },
        50s))
        << "still running";
    const auto ended = Clock::now() - sent;
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "config.ini " << ms(written) << " ms, end " << ms(ended) << " ms after the signal; "
              << smtp.sessions.size() << " mails tried\n";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    ASSERT_NE(written, Clock::duration{}) << "config.ini not written";
    EXPECT_LT(written, 5s);
    EXPECT_LT(ended, 35s);  // the mail under way keeps its bound, no more
    EXPECT_EQ(smtp.sessions.size(), 1u);
    const std::string log = program.Read("ostiv.log");
    EXPECT_NE(log.find("Alarm mail not sent, the program is stopping: Host "), std::string::npos) << log;
}

// A telnet router that keeps its session going with a prompt now and then
// until the test lets it go, then ends it.
class HoldingRouter {
public:
    HoldingRouter() {
        if (m_Listener.port == 0) return;
        m_Thread = std::thread([this] {
            pollfd p{m_Listener.fd, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1) return;
            const int fd = accept4(m_Listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            m_Connected = true;
            while (!m_Release) {
                if (send(fd, "Router> ", 8, MSG_NOSIGNAL) < 0) break;
                std::this_thread::sleep_for(200ms);
            }
            close(fd);
        });
    }
    ~HoldingRouter() {
        m_Release = true;
        shutdown(m_Listener.fd, SHUT_RDWR);
        if (m_Thread.joinable()) m_Thread.join();
    }
    uint16_t Port() const { return m_Listener.port; }
    bool Connected() const { return m_Connected; }
    void Release() { m_Release = true; }

private:
    SilentListener m_Listener;
    std::thread m_Thread;
    std::atomic<bool> m_Connected{false}, m_Release{false};
};

// A diversion's router dialogue still under way when the exit leaves the task
// thread behind, its router ending the session about when the exit ends, and
// one more router command after it, which comes while the end of the process
// is held: the program ends with status 0, and no sanitizer has anything to
// say about what that command read.
TEST(StopSignal, ARouterDialogueLeftBehindAtExitTouchesNothingFreed) {
    {
        Device device;
        ASSERT_TRUE(device.started);
        HoldingRouter first;
        SilentListener second;
        ASSERT_NE(first.Port(), 0);
        Program program;
        const std::string script = "<telnet 127.0.0.1:" + std::to_string(first.Port()) + ">\\r\\nshow\\r\\n" +
                                   "<telnet 127.0.0.1:" + std::to_string(second.port) + ">\\r\\nshow\\r\\n";
        program.Write("config.ini", device.Line() + "GlobalFlowDivisionTrigger = 0.001\r\nGlobalFlowDivisionHosts = 1\r\n" +
                                        "FlowDivisionParam = " + script + "\r\n");
        ASSERT_TRUE(program.Start(OSTIV_EXIT_LINGER));
        ASSERT_TRUE(WaitUntil([&] { return first.Connected(); }, 20s));
        std::this_thread::sleep_for(1500ms);  // the script's line is sent; the session goes on
        program.Signal(SIGTERM);
        // The exit waits 1 s for the task thread, then leaves it behind; the
        // session ends after that, while the end of the process is held.
        std::this_thread::sleep_for(1300ms);
        first.Release();
        const int status = program.WaitEnd(20s);
        ASSERT_NE(status, -1) << "still running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        const std::string errors = program.Read("stderr.txt");
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    }
}

}  // namespace
