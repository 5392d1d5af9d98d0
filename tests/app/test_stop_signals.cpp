// The program itself ended by a stop signal: it leaves the way OK in the exit
// confirmation does, writing the settings files beside it; a further signal
// within 2 s is part of the same stop, a later one ends it at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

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

    bool Start() {
        const std::string program = m_Dir + "ostiv", errors = m_Dir + "stderr.txt";
        if (access(program.c_str(), X_OK) != 0) return false;
        m_Pid = fork();
        if (m_Pid == 0) {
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

}  // namespace
