#pragma once
// Name lookups against a name server of the test's own: the checks run in a
// child process with a network and a mount namespace of its own, where the
// only name server is a small one on 127.0.0.1:53. The child's checks report
// through GoogleTest's output and its exit status; the parent kills a child
// still running after a generous bound, so a lookup that hangs fails the test
// instead of holding it.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace privatenames {

using Clock = std::chrono::steady_clock;

inline long MsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// How the name server treats a query: a name under .invalid is refused at once
// as unknown; the first `answered` other queries (all when negative) get
// 127.0.0.1 for any name after `delayMs`; every other one is held: answered
// over UDP as truncated, which sends the resolver to TCP, where the connection
// is accepted and never answered.
struct Behaviour {
    int delayMs = 0;
    int answered = 0;
};

// The replies offer recursion; without it the resolver takes the server for a
// lame one and gives up at once.
constexpr char kNameServer[] = R"(
import selectors, socket, struct, sys, threading
delay, answered = int(sys.argv[1]) / 1000.0, int(sys.argv[2])
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.bind(("127.0.0.1", 53))
tcp.listen(64)
sel = selectors.DefaultSelector()
sel.register(udp, selectors.EVENT_READ)
sel.register(tcp, selectors.EVENT_READ)

def answer(query, peer):
    end = 12
    while end < len(query) and query[end]:
        end += 1 + query[end]
    kind = struct.unpack(">H", query[end + 1:end + 3])[0]
    found = kind == 1
    reply = query[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, int(found), 0, 0) + query[12:end + 5]
    if found:
        reply += b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
    udp.sendto(reply, peer)

print("ready", flush=True)
while True:
    for key, _ in sel.select():
        s = key.fileobj
        if s is udp:
            query, peer = udp.recvfrom(512)
            if len(query) < 17:
                continue
            if b"\x07invalid\x00" in query[12:].lower():
                reply = bytearray(query[:12])
                reply[2] |= 0x81
                reply[3] = 0x83
                udp.sendto(bytes(reply) + query[12:], peer)
            elif answered != 0:
                answered -= 1
                threading.Timer(delay, answer, (query, peer)).start()
            else:
                reply = bytearray(query)
                reply[2] |= 0x82
                reply[3] |= 0x80
                udp.sendto(reply, peer)
        elif s is tcp:
            sel.register(tcp.accept()[0], selectors.EVENT_READ)
        elif not s.recv(4096):
            sel.unregister(s)
            s.close()
)";

constexpr int kSkipped = 77;

inline std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Puts a file of the given text over `target`, in this mount namespace only.
inline std::string BindText(const char* target, const std::string& text) {
    char path[] = "/tmp/ostiv-names-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return Failed("mkstemp");
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    const bool bound = written && mount(path, target, nullptr, MS_BIND, nullptr) == 0;
    const std::string error = bound ? "" : Failed((std::string("bind ") + target).c_str());
    unlink(path);
    return error;
}

// Moves this process into new network and mount namespaces: loopback up, a
// resolv.conf that names 127.0.0.1 only and, when hosts is not empty, a hosts
// file of that text. Empty when done, else what failed.
inline std::string EnterNamespaces(const std::string& hosts = std::string()) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Failed("unshare");
    // Private first, so that the bind below never reaches the machine's own tree.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("private mounts");
    std::string bindError = BindText("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    if (bindError.empty() && !hosts.empty()) bindError = BindText("/etc/hosts", hosts);
    if (!bindError.empty()) return bindError;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    const std::string upError = up ? "" : Failed("loopback up");
    if (s >= 0) close(s);
    return upError;
}

// The name server, a child of this process and in its namespaces.
class NameServer {
public:
    explicit NameServer(Behaviour behaviour) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        const std::string delay = std::to_string(behaviour.delayMs);
        const std::string answered = std::to_string(behaviour.answered);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            dup2(out[1], STDOUT_FILENO);
            execl("/usr/bin/python3", "python3", "-c", kNameServer, delay.c_str(), answered.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The whole line: python without buffering writes its end apart, and
        // would die of the closed pipe.
        std::string line;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && line.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buffer[16];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        close(out[0]);
        if (line != "ready\n") Stop();
    }
    ~NameServer() { Stop(); }
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;
    bool Running() const { return pid_ > 0; }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Runs checks in a child inside the namespaces with the name server up (and
// the hosts file of that text, when given). Skips where the namespaces cannot
// be made (they need root).
inline void WithNameServer(Behaviour behaviour, const std::function<void(NameServer&)>& checks,
                           const std::string& hosts = std::string()) {
    constexpr auto childBound = std::chrono::seconds(30);
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const std::string error = EnterNamespaces(hosts);
        if (!error.empty()) {
            std::printf("no private network and mount namespaces: %s\n", error.c_str());
            std::fflush(stdout);
            _exit(kSkipped);
        }
        {
            NameServer server(behaviour);
            if (server.Running())
                checks(server);
            else
                ADD_FAILURE() << "the name server did not start";
        }
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    const auto start = Clock::now();
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() - start > childBound) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the lookups were still running after " << MsSince(start) << " ms";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped)
        GTEST_SKIP() << "needs root for its namespaces (reason above)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "checks in the namespace failed (above)";
}

// With every query held.
inline void WithHangingNameServer(const std::function<void(NameServer&)>& checks,
                                  const std::string& hosts = std::string()) {
    WithNameServer(Behaviour{0, 0}, checks, hosts);
}

}  // namespace privatenames
