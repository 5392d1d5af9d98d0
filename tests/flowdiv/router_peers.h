#pragma once
// Real peers on loopback for the router dialogue: a telnet server started per
// connection by socat, running a small router-prompt script in place of a
// login, and an HTTP server that records each request it gets.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

// A temporary folder made the current directory for one test (flowdiv.log
// lands there), removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string dir_;

private:
    std::string saved_;
};

// Reads a whole file; empty when it does not exist.
std::string ReadFile(const std::string& path);

// A port on 127.0.0.1 that nothing listens on (at the moment of the call).
uint16_t UnusedPort();

// A process started by a test, ended by its process group at destruction.
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    // stdoutFd: gets a pipe from the process's standard output; stderrPath:
    // a file that takes its standard error.
    bool Spawn(const char* const argv[], int* stdoutFd, const char* stderrPath = nullptr);
    void Stop();

private:
    pid_t pid_ = -1;
};

// The telnet router. Every line it reads (CR and LF removed, empty lines
// skipped) is appended to linesFile and echoed back after a prompt; "exit"
// ends the session (as on a router, the script's last line lets the router
// finish the one before it before the connection closes).
// `banner` is what it says first, before the first prompt.
class TelnetRouter {
public:
    // Starts the router in dir; false (with a test failure) when it does not come up.
    // A slow router waits promptDelaySeconds before its banner in every session.
    bool Start(const std::string& dir, const std::string& banner = "Router ready\r\n", int promptDelaySeconds = 0);
    uint16_t port() const { return port_; }  // host order
    std::string Lines() const { return ReadFile(linesFile_); }

private:
    PeerProcess process_;
    uint16_t port_ = 0;
    std::string linesFile_;
};

// The HTTP server: answers every request with 200 and appends its request
// line and headers (as received, CR LF kept) to requestsFile.
class HttpRouter {
public:
    bool Start(const std::string& dir);
    uint16_t port() const { return port_; }  // host order
    std::string Requests() const { return ReadFile(requestsFile_); }

private:
    PeerProcess process_;
    uint16_t port_ = 0;
    std::string requestsFile_;
};

// Waits (bounded) until something accepts on 127.0.0.1:port.
bool WaitListening(uint16_t port, int timeoutMs);

// Publishes the flow-division script setting.
void SetScript(const std::string& script);

// Headings of the blocks in flowdiv.log ("Telnet : host a:m" or "HTTP : host a:m"), in order.
std::vector<std::string> LogHeadings(const std::string& log);

// A one-connection TCP peer inside the test, for byte-exact checks of what
// the dialogue sends. serve runs on its own thread with the accepted socket
// (blocking mode); the socket is closed after it returns.
class LoopbackPeer {
public:
    explicit LoopbackPeer(std::function<void(int)> serve);
    ~LoopbackPeer();
    uint16_t port() const { return port_; }  // host order
    void Join();

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Everything the socket receives until the peer shuts its side down (bounded).
std::string ReadUntilClosed(int fd, int timeoutMs = 10000);
// One blocking send of the whole text.
void SendText(int fd, const std::string& text);
