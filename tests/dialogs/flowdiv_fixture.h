/*
 * Gives each test a throwaway working directory and emptied alarm and diverted-host lists, and
 * offers a one-thread loopback web server to talk to. The lists belong to the process, so SetUp
 * and TearDown both clear them, and the static helpers read or empty them under the lock that
 * guards each. In the server, Start binds before it launches the thread, so the port is known once
 * Start returns true. Serve then appends requests under the mutex through which Requests copies
 * them out, and the destructor joins that thread before the socket goes.
 */
#pragma once
// Shared by the flow-division dialog tests: a temporary current directory
// (ostiv.log and flowdiv.log land there), alarms recorded without repeat
// suppression, an empty list of diverted hosts, and a small HTTP router on
// loopback that records the requests it answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alarm/notify.h"
#include "core/settings.h"
#include "core/thread.h"
#include "flowdiv/flow_division.h"
#include "tests/dialogs/dialog_harness.h"

namespace dlgtest {

class FlowDivisionFixture : public RecordingTest {
protected:
    // A failed ASSERT leaves SetUp at once, but the test framework still calls TearDown, which is
    // why that one checks which paths were filled in.
    void SetUp() override {
        RecordingTest::SetUp();
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_ = cwd;
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char pattern[] = "/tmp/ostiv_dlg2_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        ResetSettings();
        ChangeSettings([](Settings& s) {
            s.NotifyInterval = 0;          // every alarm reaches the list
            s.NotifyMode_HostLink = 0;     // records only
            s.NotifyMode_HostFlow = 99;    // an unknown channel drops the alarm
        });
        ClearEvents();
        ClearEntries();
    }
    void TearDown() override {
        // The thread stops before the lists are cleared; otherwise a job still running could add a
        // host to the emptied list.
        g_TaskThread.Stop();  // discards jobs that never ran
        ClearEntries();
        ClearEvents();
        ResetSettings();
        // Leave the temporary directory before removing it, so that later tests do not start in a
        // deleted one.
        if (!saved_.empty()) {
            EXPECT_EQ(chdir(saved_.c_str()), 0);
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
        RecordingTest::TearDown();
    }
    static void ClearEvents() {
        std::lock_guard<CLock> guard(g_EventsLock);
        g_Events.clear();
        g_NotifyLastTimes.clear();
    }
    static void ClearEntries() {
        std::lock_guard<CLock> guard(g_FlowDivisionLock);
        g_FlowDivisionEntries.clear();
    }
    static std::vector<std::string> EventTexts() {
        std::lock_guard<CLock> guard(g_EventsLock);
        std::vector<std::string> texts;
        for (const EventRecord& e : g_Events) texts.push_back(e.text);
        return texts;
    }
    static size_t EntryCount() {
        std::lock_guard<CLock> guard(g_FlowDivisionLock);
        return g_FlowDivisionEntries.size();
    }
    // A log that was never written reads as an empty string.
    std::string ReadLog(const char* name) const {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::string dir_;

private:
    std::string saved_;
};

// Answers each request with 200 once its header has arrived, then closes.
class HttpRouterPeer {
public:
    // The port stays 0 for bind, so the system picks a free one and getsockname reads it back. On
    // false, an opened socket is left to the destructor.
    bool Start() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    // Serve uses fd_ until it returns, so the join must come before the close. Its short polls
    // make it notice stop_ soon.
    ~HttpRouterPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The blank line may arrive split over two reads, so the whole text is searched each
            // time. A silent client is given up after five seconds.
            while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until && !stop_) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 50) <= 0) continue;
                char buf[1024];
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                // A peer that hangs up early still gets its partial request recorded.
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            {
                // Recording comes before the reply, so a client that has its answer will find its
                // request in Requests().
                std::lock_guard<std::mutex> guard(mutex_);
                requests_.push_back(request);
            }
            static const char kReply[] = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ndone";
            (void)!send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
            close(c);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace dlgtest
