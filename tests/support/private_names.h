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
#include <vector>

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

// Starts a python script as a child of this process, in its namespaces, and
// waits for its "ready" line. The process id, or -1 when it did not start.
inline pid_t StartReadyPython(const char* script, const std::vector<std::string>& arguments) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(script)};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        dup2(out[1], STDOUT_FILENO);
        execv("/usr/bin/python3", argv.data());
        _exit(127);
    }
    close(out[1]);
    // The whole line: python without buffering writes its end apart, and
    // would die of the closed pipe.
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (pid > 0 && line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        char buffer[16];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (pid > 0 && line != "ready\n") {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    return pid;
}

// A child process, killed and reaped with its owner.
class PythonPeer {
public:
    PythonPeer(const char* script, const std::vector<std::string>& arguments)
        : pid_(StartReadyPython(script, arguments)) {}
    ~PythonPeer() { Stop(); }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;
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

// The name server, a child of this process and in its namespaces.
class NameServer : public PythonPeer {
public:
    explicit NameServer(Behaviour behaviour)
        : PythonPeer(kNameServer, {std::to_string(behaviour.delayMs), std::to_string(behaviour.answered)}) {}
};

// A name server of a zone of its own on address:53, over UDP and TCP alike;
// the address may be IPv6 with its scope ("fe80::53%eth9"). Each entry is
// "name=what": addresses "10.0.0.1,10.0.0.2", "CNAME:target" (answered with
// the target's addresses), "NX", "SERVFAIL", "REFUSED", or "SILENT" (never
// answered); "*" stands for every name the zone does not list, which are
// otherwise NX. Names compare without case. When queryLog is not empty, each
// query's name is appended to that file, one line each.
constexpr char kZoneServer[] = R"(
import socket, struct, sys, threading
where, log, udpMode = sys.argv[1:4]
zone = {}
for entry in sys.argv[4:]:
    name, what = entry.split("=", 1)
    zone[name.lower()] = what
family, _, _, _, at = socket.getaddrinfo(where, 53, type=socket.SOCK_DGRAM)[0]
lock = threading.Lock()

def record(name, kind, data):
    return encoded(name) + struct.pack(">HHIH", kind, 1, 60, len(data)) + data

def encoded(name):
    return b"".join(bytes([len(l)]) + l.encode() for l in name.split(".") if l) + b"\x00"

def reply(query):
    if len(query) < 17:
        return None
    end, labels = 12, []
    while end < len(query) and query[end]:
        labels.append(query[end + 1:end + 1 + query[end]].decode("latin-1"))
        end += 1 + query[end]
    name = ".".join(labels).lower()
    kind = struct.unpack(">H", query[end + 1:end + 3])[0]
    if log:
        with lock, open(log, "a") as f:
            f.write(name + "\n")
    what = zone.get(name, zone.get("*", "NX"))
    if what == "SILENT":
        return None
    rcode = {"NX": 3, "SERVFAIL": 2, "REFUSED": 5}.get(what, 0)
    answers = []
    if not rcode and kind == 1:
        owner = name
        if what.startswith("CNAME:"):
            target = what[6:]
            answers.append(record(owner, 5, encoded(target)))
            owner, what = target, zone.get(target.lower(), "")
        for a in filter(None, what.split(",")):
            answers.append(record(owner, 1, socket.inet_aton(a)))
    header = query[:2] + bytes([0x81 | (query[2] & 0x01), 0x80 | rcode]) + struct.pack(">HHHH", 1, len(answers), 0, 0)
    return header + query[12:end + 5] + b"".join(answers)

def received(s, n):
    data = b""
    while len(data) < n:
        more = s.recv(n - len(data))
        if not more:
            return None
        data += more
    return data

# Each message behind its two-byte length, as many as the client sends.
def connection(s):
    with s:
        while (size := received(s, 2)) and (query := received(s, struct.unpack(">H", size)[0])):
            out = reply(query)
            if out:
                s.sendall(struct.pack(">H", len(out)) + out)

def accepting(tcp):
    while True:
        threading.Thread(target=connection, args=(tcp.accept()[0],), daemon=True).start()

tcp = socket.socket(family, socket.SOCK_STREAM)
tcp.bind(at)
tcp.listen(64)
threading.Thread(target=accepting, args=(tcp,), daemon=True).start()
# Closed: nothing on the UDP port, so the kernel answers port unreachable.
udp = None if udpMode == "closed" else socket.socket(family, socket.SOCK_DGRAM)
if udp:
    udp.bind(at)
print("ready", flush=True)
while True:
    if not udp:
        threading.Event().wait()
    query, peer = udp.recvfrom(512)
    out = None if udpMode == "dropped" else reply(query)
    if out:
        udp.sendto(out, peer)
)";

// What a zone server does with the queries that come over UDP; TCP is served
// whichever it is.
enum class Udp { Served, Closed, Dropped };

inline const char* UdpModeName(Udp mode) {
    switch (mode) {
        case Udp::Closed: return "closed";
        case Udp::Dropped: return "dropped";
        case Udp::Served: break;
    }
    return "served";
}

class ZoneServer : public PythonPeer {
public:
    ZoneServer(const char* address, const std::vector<std::string>& zone, const std::string& queryLog = std::string(),
               Udp udp = Udp::Served)
        : PythonPeer(kZoneServer, Arguments(address, zone, queryLog, udp)) {}

private:
    static std::vector<std::string> Arguments(const char* address, const std::vector<std::string>& zone,
                                              const std::string& queryLog, Udp udp) {
        std::vector<std::string> arguments{address, queryLog, UdpModeName(udp)};
        arguments.insert(arguments.end(), zone.begin(), zone.end());
        return arguments;
    }
};

inline int FailuresSoFar() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) return 0;
    int failed = 0;
    for (int i = 0; i < test->result()->total_part_count(); ++i)
        if (test->result()->GetTestPartResult(i).failed()) ++failed;
    return failed;
}

// Runs checks in a child inside new network and mount namespaces (with the
// hosts file of that text, when given). Skips where the namespaces cannot be
// made (they need root).
inline void InNamespaces(const std::function<void()>& checks, const std::string& hosts = std::string()) {
    constexpr auto childBound = std::chrono::seconds(30);
    std::fflush(stdout);
    // The child reports its own failures, not those the test had before it.
    const int failedBefore = FailuresSoFar();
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
        checks();
        std::fflush(stdout);
        _exit(FailuresSoFar() > failedBefore ? 1 : 0);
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

// The same with the name server up.
inline void WithNameServer(Behaviour behaviour, const std::function<void(NameServer&)>& checks,
                           const std::string& hosts = std::string()) {
    InNamespaces(
        [&] {
            NameServer server(behaviour);
            if (server.Running())
                checks(server);
            else
                ADD_FAILURE() << "the name server did not start";
        },
        hosts);
}

// With every query held.
inline void WithHangingNameServer(const std::function<void(NameServer&)>& checks,
                                  const std::string& hosts = std::string()) {
    WithNameServer(Behaviour{0, 0}, checks, hosts);
}

}  // namespace privatenames
