/*
 * Runs the peers that the router tests talk to on loopback and collects what they receive. The
 * telnet and HTTP routers are child processes started through PeerProcess; their Start returns
 * true only after WaitListening has managed to connect. The children write what they read to files
 * in the test's folder, and the tests read those files back. LoopbackPeer needs no child process:
 * a thread in the test accepts a single connection and hands the socket to a callback.
 */
#include "router_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/settings.h"
#include "core/socket.h"
#include "core/text.h"

// Lets posix_spawn pass the test's own environment on; POSIX leaves this declaration to the
// program.
extern char** environ;

void TempDirTest::SetUp() {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Stored before the directory changes. If a later step fails, TearDown can tell from saved_
    // and dir_ how far the set-up got.
    saved_ = cwd;
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/flowdiv_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
}

void TempDirTest::TearDown() {
    // Goes back first, so that the folder is no longer the current directory when it is deleted.
    if (!saved_.empty()) {
        EXPECT_EQ(chdir(saved_.c_str()), 0);
    }
    if (!dir_.empty()) DeleteTree(dir_.c_str(), false);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Binding to port 0 makes the system choose a free port, and getsockname tells which one. Closing
// the socket gives the port up again, so another process may take it before the caller does.
// Returns 0 on failure.
uint16_t UnusedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

// Every try is a real connection that is closed at once, so the peer sees an empty session. Do not
// use it on a LoopbackPeer, whose only accept it would use up.
bool WaitListening(uint16_t port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const int s = ConnectTcp(htonl(INADDR_LOOPBACK), htons(port), 200);
        if (s != kInvalidSocket) {
            close(s);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

PeerProcess::~PeerProcess() { Stop(); }

bool PeerProcess::Spawn(const char* const argv[], int* stdoutFd, const char* stderrPath) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Puts the child in a new process group whose id is its own pid, which lets Stop signal it
    // together with everything it forks.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stderrPath != nullptr) {
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    int pipeFds[2] = {-1, -1};
    if (stdoutFd != nullptr) {
        // Both pipe ends close by themselves when the child executes its program. The copy that
        // dup2 makes on descriptor 1 does not carry the flag and stays open.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    }
    const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (stdoutFd != nullptr) {
        // The parent must give up its write end, or a reader would never see end of file after the
        // child exits.
        close(pipeFds[1]);
        *stdoutFd = pipeFds[0];
    }
    // After a failed spawn the pid cannot be relied on; -1 makes Stop do nothing.
    if (rc != 0) pid_ = -1;
    return rc == 0;
}

void PeerProcess::Stop() {
    if (pid_ <= 0) return;
    // The whole group: the listener and the servers it forked per connection.
    kill(-pid_, SIGTERM);
    int status = 0;
    // Collects the child so that it does not remain as a zombie, and blocks until it has ended.
    waitpid(pid_, &status, 0);
    // Makes a second Stop harmless, such as the one from the destructor, since the system may have
    // reused the pid by then.
    pid_ = -1;
}

bool TelnetRouter::Start(const std::string& dir, const std::string& banner, int promptDelaySeconds) {
    linesFile_ = dir + "/router_lines.txt";
    const std::string scriptPath = dir + "/router.sh";
    const std::string bannerPath = dir + "/banner.txt";
    {
        // The inner block closes both files, and so flushes them, before the script is made
        // executable and run.
        std::ofstream(bannerPath, std::ios::binary) << banner;
        std::ofstream script(scriptPath);
        // For a line "show ip" the script appends "show ip" to the lines file and answers
        // "echo[show ip]" and a new prompt. "exit" is tested before the append, so it never
        // appears in the file.
        script << "#!/bin/sh\n"
                  "sleep " << promptDelaySeconds << "\n"
                  "cat '" << bannerPath << "'\n"
                  "printf 'R1> '\n"
                  "while IFS= read -r line; do\n"
                  "  line=$(printf '%s' \"$line\" | tr -d '\\r')\n"
                  "  [ -z \"$line\" ] && continue\n"
                  "  [ \"$line\" = exit ] && exit 0\n"
                  "  printf '%s\\n' \"$line\" >> '" << linesFile_ << "'\n"
                  "  printf 'echo[%s]\\r\\nR1> ' \"$line\"\n"
                  "done\n";
    }
    chmod(scriptPath.c_str(), 0755);
    const std::string exec = "EXEC:/usr/sbin/telnetd -h -E " + scriptPath;
    // Another process can take the port before socat binds it, so each attempt picks a new one. A
    // failed spawn ends the loop at once, as another port would not help.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = UnusedPort();
        // With fork, socat serves each connection in a child and keeps listening, so the probe
        // from WaitListening does not use the router up.
        const std::string listen = "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,fork,reuseaddr";
        const char* argv[] = {"/usr/bin/socat", listen.c_str(), exec.c_str(), nullptr};
        // Its notes on ended sessions go to a file, not into the test output.
        if (!process_.Spawn(argv, nullptr, (dir + "/socat.log").c_str())) break;
        if (WaitListening(port_, 3000)) return true;
        // Needed before the next attempt, because Spawn overwrites the stored pid.
        process_.Stop();
    }
    ADD_FAILURE() << "telnet router did not start";
    return false;
}

bool HttpRouter::Start(const std::string& dir) {
    requestsFile_ = dir + "/http_requests.txt";
    const std::string script = std::string(OSTIV_SOURCE_DIR) + "/tests/flowdiv/http_peer.py";
    // The HTTP peer chooses its own port and prints it, so no retry over ports is needed here.
    const char* argv[] = {"/usr/bin/python3", script.c_str(), requestsFile_.c_str(), nullptr};
    int out = -1;
    if (!process_.Spawn(argv, &out)) {
        ADD_FAILURE() << "http peer did not start";
        return false;
    }
    // The first line is the port; bounded by the peer's start-up.
    std::string line;
    // Read one byte at a time up to the newline. The loop also ends when the pipe closes or no
    // byte arrives within one wait.
    char c;
    while (WaitReadable(out, 5000) == 1 && read(out, &c, 1) == 1 && c != '\n') line += c;
    close(out);
    // An empty or non-numeric line gives 0, which the next check treats as no port.
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    if (port_ == 0 || !WaitListening(port_, 3000)) {
        ADD_FAILURE() << "http peer gave no port";
        return false;
    }
    return true;
}

void SetScript(const std::string& script) {
    ChangeSettings([&](Settings& s) { SetText(s.FlowDivisionParam, script); });
}

std::vector<std::string> LogHeadings(const std::string& log) {
    static const std::string kLead = "Flow Division by ";
    std::vector<std::string> headings;
    for (std::size_t at = log.find(kLead); at != std::string::npos; at = log.find(kLead, at + 1)) {
        const std::size_t from = at + kLead.size();
        headings.push_back(log.substr(from, log.find("\r\n", from) - from));
    }
    return headings;
}

LoopbackPeer::LoopbackPeer(std::function<void(int)> serve) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Listening starts in the constructor, so a client may connect as soon as the object exists;
    // the connection waits in the backlog until the thread accepts it.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "loopback peer could not listen";
        return;
    }
    port_ = ntohs(a.sin_port);
    // The thread works on copies of the descriptor and the callback and does not touch the
    // object's members.
    const int listener = listener_;
    thread_ = std::thread([listener, serve = std::move(serve)] {
        // Bounded to 10 seconds, so Join returns even when nobody connects.
        if (WaitReadable(listener, 10000) != 1) return;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        serve(fd);
        close(fd);
    });
}

LoopbackPeer::~LoopbackPeer() {
    // The thread may still be waiting on the listener, so it has to finish before the descriptor
    // is closed.
    Join();
    if (listener_ >= 0) close(listener_);
}

void LoopbackPeer::Join() {
    // A test may call Join itself; the destructor's later call then finds nothing to join.
    if (thread_.joinable()) thread_.join();
}

std::string ReadUntilClosed(int fd, int timeoutMs) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits in short steps so that the deadline is checked even when the peer stays silent.
        if (WaitReadable(fd, 100) != 1) continue;
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // 0 means that the peer has finished sending, and a negative value is an error. Either way
        // the text received so far is returned.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

void SendText(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // send may take only part of the text, so the loop goes on from done. MSG_NOSIGNAL turns a
        // closed connection into an error return where SIGPIPE would end the test process.
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}
