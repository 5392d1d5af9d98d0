#pragma once
// A name server that holds every lookup, in network and mount namespaces of
// the calling process's own: loopback up, and a resolv.conf naming only
// 127.0.0.1, where a python server answers each UDP query as truncated and
// never answers over TCP. Making the namespaces needs root.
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

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace heldns {

// The reply offers recursion; without it the resolver takes the server for a
// lame one and gives up at once.
constexpr char kServer[] = R"(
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

inline std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Moves the calling thread (and what it starts later) into new network and
// mount namespaces. Empty when done, else what failed.
inline std::string EnterNamespaces() {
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

// The server, a child of this process and in its namespaces.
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
            execl("/usr/bin/python3", "python3", "-c", kServer, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The whole line: python without buffering writes its end apart.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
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
    // Gone: the lookups it held end.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace heldns
