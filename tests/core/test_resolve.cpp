#include "core/resolve.h"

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
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/address.h"
#include "core/http.h"

// The lookups run in a child process with a network and a mount namespace of
// its own, where the only name server is one that hangs. The child's checks
// report through GoogleTest's output and its exit status; the parent kills a
// child still running after a generous bound, so a lookup that hangs fails the
// test instead of holding it.

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

constexpr char kHangingName[] = "stuck.test";
constexpr int kSkipped = 77;
constexpr auto kChildBound = std::chrono::seconds(30);

// On 127.0.0.1:53: every query over UDP is answered as truncated, which sends
// the resolver to TCP, where the connection is accepted and never answered.
// The reply offers recursion; without it the resolver takes the server for a
// lame one and gives up at once.
constexpr char kNameServer[] = R"(
import selectors, socket
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.bind(("127.0.0.1", 53))
tcp.listen(64)
sel = selectors.DefaultSelector()
sel.register(udp, selectors.EVENT_READ)
sel.register(tcp, selectors.EVENT_READ)
print("ready", flush=True)
while True:
    for key, _ in sel.select():
        s = key.fileobj
        if s is udp:
            query, peer = udp.recvfrom(512)
            if len(query) >= 12:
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

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Moves this process into new network and mount namespaces: loopback up, and
// a resolv.conf that names 127.0.0.1 only. Empty when done, else what failed.
std::string EnterNamespaces() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Failed("unshare");
    // Private first, so that the bind below never reaches the machine's own tree.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("private mounts");
    char conf[] = "/tmp/ostiv-resolv-XXXXXX";
    const int fd = mkstemp(conf);
    if (fd < 0) return Failed("mkstemp");
    const char text[] = "nameserver 127.0.0.1\n";
    const bool written = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    close(fd);
    const bool bound = written && mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    const std::string bindError = bound ? "" : Failed("bind resolv.conf");
    unlink(conf);
    if (!bound) return bindError;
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

// The hanging name server, a child of this process and in its namespaces.
class NameServer {
public:
    NameServer() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            dup2(out[1], STDOUT_FILENO);
            execl("/usr/bin/python3", "python3", "-c", kNameServer, static_cast<char*>(nullptr));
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

// Runs checks in a child inside the namespaces with the name server up. Skips
// where the namespaces cannot be made (they need root).
void WithHangingNameServer(const std::function<void(NameServer&)>& checks) {
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const std::string error = EnterNamespaces();
        if (!error.empty()) {
            std::printf("no private network and mount namespaces: %s\n", error.c_str());
            std::fflush(stdout);
            _exit(kSkipped);
        }
        {
            NameServer server;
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
        if (Clock::now() - start > kChildBound) {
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

TEST(ResolveTest, EndsWithinItsBoundWhateverTheNameServerDoes) {
    WithHangingNameServer([](NameServer&) {
        // The hosts file and a numeric address need no name server; a numeric
        // one not even time.
        struct Case {
            const char* name;
            int boundMs;
            const char* address;  // null: does not resolve
        };
        const Case cases[] = {
            {"localhost", 5000, "127.0.0.1"},
            {"192.0.2.7", 0, "192.0.2.7"},
            {"", 5000, nullptr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::uint32_t address = 0;
            EXPECT_EQ(ResolveIPv4(c.name, c.boundMs, &address), c.address != nullptr);
            if (c.address) {
                EXPECT_EQ(address, ParseIPv4(c.address));
            }
        }
        // The name server holds the lookup (it is not a quick failure); the
        // bound ends it.
        const auto start = Clock::now();
        EXPECT_FALSE(ResolveIPv4(kHangingName, 1000, nullptr));
        EXPECT_GE(MsSince(start), 950);
        EXPECT_LT(MsSince(start), 4000);
    });
}

TEST(ResolveTest, LeavesFewLookupsBehindAndRecoversWhenTheyEnd) {
    WithHangingNameServer([](NameServer& server) {
        // Each lookup given up on leaves a thread waiting on the server. After
        // a few, another name fails at once instead of waiting out its bound.
        for (int i = 0; i < 8; ++i) EXPECT_FALSE(ResolveIPv4(kHangingName, 300, nullptr));
        auto start = Clock::now();
        EXPECT_FALSE(ResolveIPv4(kHangingName, 10000, nullptr));
        EXPECT_LT(MsSince(start), 2000);
        std::uint32_t address = 0;
        EXPECT_TRUE(ResolveIPv4("192.0.2.7", 0, &address));
        EXPECT_EQ(address, ParseIPv4("192.0.2.7"));

        // With the server gone the stuck lookups end, and names resolve again.
        server.Stop();
        start = Clock::now();
        bool resolved = false;
        while (!resolved && MsSince(start) < 10000) {
            resolved = ResolveIPv4("localhost", 5000, &address);
            if (!resolved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(resolved);
        EXPECT_EQ(address, ParseIPv4("127.0.0.1"));
    });
}

// The HTTP client resolves through its library's own lookup thread; a request
// to a name the server holds ends with the connect's bound, not the lookup's.
TEST(ResolveTest, HttpRequestToAHeldNameEndsWithItsConnectBound) {
    WithHangingNameServer([](NameServer&) {
        CHttpClient http("ostiv");
        char address[256] = "stuck.test:8080";
        ASSERT_TRUE(http.SetServer(address));
        std::string reply;
        const auto start = Clock::now();
        EXPECT_FALSE(http.Get("/", std::string(), reply));
        EXPECT_LT(MsSince(start), 8000);
    });
}

}  // namespace
