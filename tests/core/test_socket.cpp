#include "core/socket.h"

#include "core/http.h"
#include "core/resolve.h"
#include "tools/http_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
public:
    explicit Listener(int backlog = 8) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = kLoopback;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, backlog) != 0) {
            ADD_FAILURE() << "listener: " << std::strerror(errno);
        }
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = sa.sin_port;
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }  // network order
    int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A connected pair: ours from ConnectTcp, the peer from the listener.
struct Connection {
    Listener listener;
    int ours = -1;
    int peer = -1;
    Connection() {
        ours = ConnectTcp(kLoopback, listener.port(), 2000);
        peer = listener.Accept();
    }
    ~Connection() {
        if (ours >= 0) ::close(ours);
        if (peer >= 0) ::close(peer);
    }
};

int OpenDescriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

void WriteAll(int fd, const std::string& s) {
    ASSERT_EQ(static_cast<ssize_t>(s.size()), ::send(fd, s.data(), s.size(), MSG_NOSIGNAL));
}

TEST(Socket, ConnectSendReceive) {
    Connection c;
    ASSERT_GE(c.ours, 0);
    ASSERT_GE(c.peer, 0);
    EXPECT_TRUE(::fcntl(c.ours, F_GETFL) & O_NONBLOCK);

    EXPECT_EQ(5, SendAll(c.ours, "HELO\n", 5, 1000));
    char buf[16] = {};
    ASSERT_EQ(5, ::recv(c.peer, buf, sizeof buf, 0));
    EXPECT_STREQ("HELO\n", buf);

    // Ten bytes waiting: min 1 returns them without waiting for more.
    WriteAll(c.peer, "0123456789");
    ASSERT_EQ(1, WaitReadable(c.ours, 1000));
    char in[4096];
    const auto start = Clock::now();
    EXPECT_EQ(10, RecvRange(c.ours, in, 1, sizeof in, 5000));
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ("0123456789", std::string(in, 10));
}

TEST(Socket, RecvRangeCollectsPartialArrivals) {
    Connection c;
    ASSERT_GE(c.ours, 0);
    std::thread writer([&] {
        WriteAll(c.peer, "abc");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        WriteAll(c.peer, "defgh");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        WriteAll(c.peer, "ij");
    });
    char in[64];
    // Waits across the pauses until the minimum is in, and stops at the maximum.
    EXPECT_EQ(6, RecvRange(c.ours, in, 6, 6, 2000));
    EXPECT_EQ("abcdef", std::string(in, 6));
    // With the minimum reached, returns what is waiting without a further wait.
    EXPECT_EQ(2, RecvRange(c.ours, in, 1, sizeof in, 2000));
    EXPECT_EQ("gh", std::string(in, 2));
    writer.join();
    EXPECT_EQ(2, RecvRange(c.ours, in, 1, sizeof in, 2000));
}

TEST(Socket, RecvRangeStopsWhenPeerCloses) {
    Connection c;
    ASSERT_GE(c.ours, 0);
    WriteAll(c.peer, "bye");
    ::close(c.peer);
    c.peer = -1;
    char in[64];
    const auto start = Clock::now();
    EXPECT_EQ(3, RecvRange(c.ours, in, 10, sizeof in, 5000));
    EXPECT_EQ(0, RecvRange(c.ours, in, 1, sizeof in, 5000));
    EXPECT_LT(MsSince(start), 1000);
}

TEST(Socket, TimeoutsAreHonoured) {
    Connection c;
    ASSERT_GE(c.ours, 0);
    char in[16];

    auto start = Clock::now();
    EXPECT_EQ(0, WaitReadable(c.ours, 300));
    long ms = MsSince(start);
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 1500);

    start = Clock::now();
    EXPECT_EQ(0, RecvRange(c.ours, in, 1, sizeof in, 200));
    ms = MsSince(start);
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 1500);

    EXPECT_EQ(1, WaitWritable(c.ours, 300));
    EXPECT_EQ(-1, WaitReadable(c.ours, -1));
    EXPECT_EQ(-1, WaitReadable(-1, 100));
}

TEST(Socket, SendAllWaitsForSlowReader) {
    Connection c;
    ASSERT_GE(c.ours, 0);
    const std::string data(8 << 20, 'x');
    std::size_t received = 0;
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        for (;;) {
            const ssize_t n = ::recv(c.peer, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
            if (received == data.size()) break;
        }
    });
    EXPECT_EQ(static_cast<int>(data.size()),
              SendAll(c.ours, data.data(), static_cast<int>(data.size()), 5000));
    reader.join();
    EXPECT_EQ(data.size(), received);
}

TEST(Socket, SendAllGivesUpOnStalledOrClosedPeer) {
    const std::string data(32 << 20, 'x');
    {
        // The peer never reads: the send stops after one wait.
        Connection c;
        ASSERT_GE(c.ours, 0);
        const auto start = Clock::now();
        const int sent = SendAll(c.ours, data.data(), static_cast<int>(data.size()), 200);
        EXPECT_GT(sent, 0);
        EXPECT_LT(sent, static_cast<int>(data.size()));
        EXPECT_LT(MsSince(start), 2000);
    }
    {
        // The peer is gone: a short count, and no SIGPIPE ends the process.
        Connection c;
        ASSERT_GE(c.ours, 0);
        ::close(c.peer);
        c.peer = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_LT(SendAll(c.ours, data.data(), static_cast<int>(data.size()), 1000),
                  static_cast<int>(data.size()));
        EXPECT_EQ(0, SendAll(c.ours, "x", 1, 1000));
    }
}

TEST(Socket, RefusedConnectLeavesNoSocket) {
    std::uint16_t port;
    {
        Listener closed;
        port = closed.port();
    }
    const int before = OpenDescriptors();
    const auto start = Clock::now();
    EXPECT_EQ(kInvalidSocket, ConnectTcp(kLoopback, port, 2000));
    EXPECT_LT(MsSince(start), 1500);
    EXPECT_EQ(before, OpenDescriptors());
}

TEST(Socket, ConnectTimesOutWhenNoHandshakeCompletes) {
    // A listener whose queue is full drops further handshakes, so the
    // connect can only run out of time.
    Listener full(0);
    std::vector<int> queued;
    int extra = kInvalidSocket;
    for (int i = 0; i < 16; ++i) {
        const auto start = Clock::now();
        extra = ConnectTcp(kLoopback, full.port(), 300);
        if (extra == kInvalidSocket) {
            const long ms = MsSince(start);
            EXPECT_GE(ms, 290);
            EXPECT_LT(ms, 1500);
            break;
        }
        queued.push_back(extra);
    }
    EXPECT_EQ(kInvalidSocket, extra) << "the handshake queue never filled";
    for (int fd : queued) ::close(fd);
}

}  // namespace

namespace {

// The last descriptors of the limit are the program's own: once only they are
// left, a connection, an HTTP request and a name lookup to outside peers are
// refused at once with a reason, while the program can still open what it
// needs; all work again as soon as descriptors come free.
TEST(Socket, TheLastDescriptorsAreKeptFromOutsidePeers) {
    Listener listener(64);
    CHttpClient http("ostiv");
    char server[256];
    std::snprintf(server, sizeof server, "127.0.0.1:%u", ntohs(listener.port()));
    ASSERT_TRUE(http.SetServer(server));
    // A first request, unanswered, before the crowd comes: the client's own
    // descriptors are had from then on.
    http.SetRequestLimit(200);
    std::string unanswered;
    EXPECT_FALSE(http.Get("/", std::string(), unanswered));
    EXPECT_EQ(http.Failure(), "no answer within its bound");

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(OpenDescriptors()) + 240);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> crowd;  // what silent peers would hold
    while (DescriptorsToSpare()) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        crowd.push_back(fd);
    }
    const bool reached = !DescriptorsToSpare();
    const int connection = ConnectTcp(kLoopback, listener.port(), 1000);
    std::string reply;
    const bool requested = http.Get("/", std::string(), reply);
    const LookupResult lookup = LookupIPv4("localhost", 1000, nullptr);
    // The program's own still has some.
    int own = 0;
    for (int fd; own < 8 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0; ++own) crowd.push_back(fd);
    for (const int fd : crowd) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_TRUE(reached);
    EXPECT_EQ(connection, kInvalidSocket);
    EXPECT_FALSE(requested);
    EXPECT_EQ(http.Failure(), "no descriptor to spare");
    EXPECT_EQ(lookup, LookupResult::Failed);
    EXPECT_EQ(own, 8);

    const int again = ConnectTcp(kLoopback, listener.port(), 1000);
    EXPECT_NE(again, kInvalidSocket);
    if (again >= 0) ::close(again);
    EXPECT_EQ(LookupIPv4("localhost", 1000, nullptr), LookupResult::Found);
}

}  // namespace

namespace {

// The soft limit lowered to `above` descriptors past those open now; put back
// at destruction.
class LowLimit {
public:
    explicit LowLimit(int above) {
        ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(OpenDescriptors() + above));
        ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &low) == 0;
        limit_ = static_cast<int>(low.rlim_cur);
    }
    ~LowLimit() {
        if (ok_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    LowLimit(const LowLimit&) = delete;
    LowLimit& operator=(const LowLimit&) = delete;
    bool ok() const { return ok_; }
    // The first of the last few, which outside peers never get.
    int FirstKept() const { return limit_ - std::min(64, limit_ / 8); }

private:
    rlimit saved_{};
    bool ok_ = false;
    int limit_ = 0;
};

// Every descriptor an opening takes is counted: with every descriptor below
// the last few taken but for some holes, an opening of two goes ahead only
// where two holes are left, and a socket only ever gets one below the line.
TEST(Socket, TheGateCountsEveryDescriptorOfAnOpening) {
    for (const int holes : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(holes) + " free below the last few");
        LowLimit limit(200);
        ASSERT_TRUE(limit.ok());
        std::vector<int> crowd;
        while (DescriptorsToSpare()) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            crowd.push_back(fd);
        }
        ASSERT_GE(crowd.size(), 4u);
        // Holes far apart, so the one above cannot be mistaken for the next.
        for (int i = 0; i < holes; ++i) {
            const std::size_t at = i == 0 ? crowd.size() / 4 : crowd.size() - 1;
            ::close(crowd[at]);
            crowd.erase(crowd.begin() + static_cast<long>(at));
        }
        bool ran = false;
        const bool pair = WithSpareDescriptors(2, [&] { ran = true; });
        const int sock = OpenSpareSocket(AF_INET, SOCK_STREAM, 0);
        const int sockError = errno;
        if (sock >= 0) ::close(sock);
        for (const int fd : crowd) ::close(fd);

        EXPECT_EQ(pair, holes >= 2);
        EXPECT_EQ(ran, pair);
        if (holes == 0) {
            EXPECT_EQ(sock, -1);
            EXPECT_EQ(sockError, EMFILE);
        } else {
            EXPECT_GE(sock, 0);
            EXPECT_LT(sock, limit.FirstKept());
        }
    }
}

// A name lookup leaves room for connections: once only the descriptors a
// lookup leaves are free, a lookup by name is refused at once while a
// connection still opens below the last few, and a numeric address needs none.
TEST(Socket, ALookupLeavesRoomForConnections) {
    LowLimit limit(300);
    ASSERT_TRUE(limit.ok());
    // What the first lookup sets up for good.
    ASSERT_EQ(LookupIPv4("localhost", 1000, nullptr), LookupResult::Found);
    std::vector<int> crowd;
    while (DescriptorsToSpare(Opening::Lookup)) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        crowd.push_back(fd);
    }
    const LookupResult byName = LookupIPv4("localhost", 1000, nullptr);
    const LookupResult byNumber = LookupIPv4("127.0.0.1", 1000, nullptr);
    const bool connectionsToSpare = DescriptorsToSpare();
    const int sock = OpenSpareSocket(AF_INET, SOCK_STREAM, 0);
    if (sock >= 0) ::close(sock);
    for (const int fd : crowd) ::close(fd);

    EXPECT_EQ(byName, LookupResult::Failed) << LookupFailureText(byName);
    EXPECT_EQ(byNumber, LookupResult::Found);
    EXPECT_TRUE(connectionsToSpare);
    EXPECT_GE(sock, 0);
    EXPECT_LT(sock, limit.FirstKept());
    EXPECT_EQ(LookupIPv4("localhost", 1000, nullptr), LookupResult::Found);
}

// A client holds descriptors only while its request runs: three times as many
// clients as the limit could give two descriptors each for good all take
// their turns, twice over, and none keeps one afterwards.
TEST(Socket, ClientsHoldNoDescriptorBetweenTheirRequests) {
    HttpPeer peer([](const PeerRequest&) { return PeerResponse{200, {}, "ok"}; });
    ASSERT_TRUE(peer.Start());
    constexpr int kClients = 150;
    std::vector<std::unique_ptr<CHttpClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<CHttpClient>("ostiv"));
        char server[256];
        std::snprintf(server, sizeof server, "127.0.0.1:%u", static_cast<unsigned>(peer.Port()));
        ASSERT_TRUE(clients.back()->SetServer(server));
    }
    // What is set up once for good belongs to the base.
    std::string first;
    ASSERT_TRUE(clients.front()->Get("/", std::string(), first)) << clients.front()->Failure();
    const int before = OpenDescriptors();
    int failed = 0;
    std::string why;
    {
        LowLimit limit(100);
        ASSERT_TRUE(limit.ok());
        for (int round = 0; round < 2; ++round)
            for (auto& client : clients) {
                std::string reply;
                if (!client->Get("/", std::string(), reply) || reply != "ok") {
                    ++failed;
                    why = client->Failure();
                }
            }
    }
    EXPECT_EQ(failed, 0) << why;
    // The peer closes its side on its own thread, a moment later.
    int after = OpenDescriptors();
    for (int i = 0; i < 50 && after > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = OpenDescriptors();
    }
    EXPECT_LE(after, before);
}

}  // namespace
