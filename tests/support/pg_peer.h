#pragma once
// A PostgreSQL server that lets the login in and then never answers a
// statement (tests/support/pg_peer.py, run with the system python on a free
// loopback port), and a watchdog that fails a test which would hang.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

class PgPeer {
public:
    // honourCancel: a cancel request ends the statement; otherwise the cancel
    // connection is held open unanswered, as by a server that hangs.
    explicit PgPeer(bool honourCancel) {
        char dir[] = "/tmp/ostiv-pg-XXXXXX";
        if (!mkdtemp(dir)) return;
        m_Dir = dir;
        std::string script = std::string(OSTIV_SOURCE_DIR) + "/tests/support/pg_peer.py";
        const char* cancel = honourCancel ? "--cancel" : nullptr;
        pid_t parent = getpid();
        m_Pid = fork();
        if (m_Pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
            if (getppid() != parent) _exit(1);
            execl("/usr/bin/python3", "python3", script.c_str(), m_Dir.c_str(), cancel, static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_Pid < 0) return;
        for (int i = 0; i < 1000 && m_Port == 0; ++i) {
            std::ifstream f(m_Dir + "/port");
            int port = 0;
            if (f >> port) m_Port = static_cast<uint16_t>(port);
            else if (waitpid(m_Pid, nullptr, WNOHANG) == m_Pid) break;
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~PgPeer() {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        std::error_code ec;
        if (!m_Dir.empty()) std::filesystem::remove_all(m_Dir, ec);
    }
    PgPeer(const PgPeer&) = delete;
    PgPeer& operator=(const PgPeer&) = delete;

    uint16_t Port() const { return m_Port; }
    // Connections made from now on answer every statement.
    void Answer() const { kill(m_Pid, SIGUSR1); }
    // From now on every statement is answered, held or dropped: "answer",
    // "hold" or "drop" (entering "drop" also closes every open connection).
    void SetMode(const char* mode) const {
        { std::ofstream(m_Dir + "/mode.tmp") << mode << "\n"; }
        std::rename((m_Dir + "/mode.tmp").c_str(), (m_Dir + "/mode").c_str());
    }
    // The sum of N over the events "prefix N" ("stored ": rows committed).
    long Sum(const std::string& prefix) const {
        std::ifstream f(m_Dir + "/events");
        long n = 0;
        for (std::string line; std::getline(f, line);)
            if (line.rfind(prefix, 0) == 0) n += std::atol(line.c_str() + prefix.size());
        return n;
    }
    // Lines of the events file that start with `prefix` ("login", "hold ",
    // "cancel", "answer ").
    int Count(const std::string& prefix) const {
        std::ifstream f(m_Dir + "/events");
        int n = 0;
        for (std::string line; std::getline(f, line);) n += line.rfind(prefix, 0) == 0;
        return n;
    }
    // Waits (bounded) until Count(prefix) reaches n.
    bool WaitCount(const std::string& prefix, int n, std::chrono::seconds limit = std::chrono::seconds(10)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (Count(prefix) < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    std::string m_Dir;
    pid_t m_Pid = -1;
    uint16_t m_Port = 0;
};

// Ends the test program with a message when a step still runs after its
// limit, so that a wait without bound fails instead of hanging.
class Watchdog {
public:
    Watchdog(const char* what, std::chrono::seconds limit)
        : m_Thread([this, what, limit] {
              std::unique_lock<std::mutex> lock(m_Mutex);
              if (!m_Done.wait_for(lock, limit, [this] { return m_Disarmed; })) {
                  std::fprintf(stderr, "%s: still waiting after %lld s\n", what,
                               static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  _exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(m_Mutex);
            m_Disarmed = true;
        }
        m_Done.notify_all();
        m_Thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Done;
    bool m_Disarmed = false;
    std::thread m_Thread;
};
