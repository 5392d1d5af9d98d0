// The SMTP client's reading of replies: a loopback server plays the input as
// its whole side of one dialogue, then ends its sending side. Whatever it
// sends, the dialogue ends, and every failure is one of the client's texts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "mail/mail_sender.h"
#include "mail/mail_wrapper.h"
#include "mail/mime.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// One background thread serves connections one at a time and shares bytes_, played_ and served_
// with the fuzzing thread under mutex_. Equal counters mean that the last script has been served
// whole.
class Server {
public:
    Server() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in address is still zero, so bind lets the kernel choose a free one;
        // getsockname then writes it back for Port().
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        std::thread([this] { Serve(); }).detach();  // lives as long as the process
    }
    uint16_t Port() const { return port_; }

    // The next connection gets these bytes; waits (bounded) until the
    // connection before it has been served whole.
    void Play(std::string bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Replacing bytes_ before Serve has copied it would give the earlier connection the wrong
        // script. After five seconds the new bytes go in regardless.
        done_.wait_for(lock, std::chrono::seconds(5), [this] { return served_ == played_; });
        bytes_ = std::move(bytes);
        ++played_;
    }
    void WaitServed() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait_for(lock, std::chrono::seconds(5), [this] { return served_ == played_; });
    }

private:
    void Serve() {
        for (;;) {
            int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            std::string bytes;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Copied so that the mutex is not held during the slow socket work below.
                bytes = bytes_;
            }
            size_t sent = 0;
            while (sent < bytes.size()) {
                // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
                // client that has already closed into an error return instead of a SIGPIPE that
                // would end the process.
                ssize_t n = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            // The client sees end of stream after the last scripted byte instead of waiting for
            // more, while its commands can still be received here.
            shutdown(connection, SHUT_WR);
            // Read until the client closes, so that it never meets a reset.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            char sink[4096];
            while (std::chrono::steady_clock::now() < deadline) {
                pollfd readable{connection, POLLIN, 0};
                // The short poll lets the deadline be checked even when the client stays silent.
                // Closing with unread input could reset the connection and lose replies the client
                // has not read yet.
                if (poll(&readable, 1, 100) <= 0) continue;
                if (recv(connection, sink, sizeof sink, 0) <= 0) break;
            }
            close(connection);
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted only after the close, so a waiter that sees equal counters knows this
            // connection is finished.
            ++served_;
            done_.notify_all();
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable done_;
    std::string bytes_;
    uint64_t played_ = 0;
    uint64_t served_ = 0;
};

const std::set<std::string>& KnownTexts() {
    static const std::set<std::string> texts = [] {
        std::set<std::string> t = {SMailer::kServerInfoError, SMailer::kLocalHostNameError,
                                   SMailer::kStartTlsError, SMailer::kStartTlsRefused,
                                   SMailer::kBadMailText};
        const auto& messages = SMailer::ErrorMessage::GetInstance();
        for (int op = 0; op <= 11; ++op) t.insert(messages.Request(op));
        for (const char* code : {"220", "250", "334", "235", "354", "221"}) t.insert(messages.Response(code));
        return t;
    }();
    return texts;
}

}  // namespace

// With input "\x01220 x\r\n", the odd first byte turns login on and the server sends "220 x\r\n".
// An empty or one-byte input makes the server end its side without a reply.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Server server;
    static const bool ready = [] {
        SMailer::SetServerPortForTests(server.Port());
        SMailer::SetReplyWaitForTests(500);  // a bound only: the server always ends its side
        return true;
    }();
    (void)ready;
    // First byte: log in or not.
    const bool login = size > 0 && (data[0] & 1);
    std::string replies = size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : "";
    server.Play(replies);
    SMailer::MailInfo info;
    info.SetSenderAddress("alarm@x.test");
    info.AddReceiver("", "ops@x.test");
    info.AddReceiver("", "duty@x.test");
    info.SetSubject("s");
    // A line with a lone dot ends the message in SMTP, so this body puts one between two ordinary
    // lines.
    SMailer::TextPlainContent body("line one\r\n.\r\nline three", "gb2312");
    info.AddMimeContent(&body);
    try {
        SMailer::MailSender sender("127.0.0.1", login ? "user" : "", login ? "secret" : "");
        SMailer::MailWrapper wrapper(&info);
        sender.SetMail(&wrapper);
        sender.SendMail();
        sender.Quit();
    } catch (const SMailer::MailException& e) {
        if (!KnownTexts().count(e.what())) {
            std::fprintf(stderr, "unknown failure text: %s\n", e.what());
            FUZZ_CHECK(false);
        }
    }
    server.WaitServed();
    return 0;
}
