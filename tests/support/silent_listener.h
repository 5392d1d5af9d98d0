#pragma once
// A loopback server that accepts connections (the kernel completes them) and
// never reads or answers: the peer that hangs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

struct SilentListener {
    int fd = -1;
    uint16_t port = 0;
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 16) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentListener() { close(fd); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
};

// An address that takes no connection and says nothing, as a host that is
// down looks to a client: a listener on address:port (an address of the
// loopback net other than 127.0.0.1) whose one place in the queue is taken,
// so the kernel drops every further SYN.
struct DeafAddress {
    int listener = -1;
    int filler = -1;
    DeafAddress(const char* address, uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (inet_pton(AF_INET, address, &a.sin_addr) != 1) return;
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 0) != 0) return;
        filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(filler);
            filler = -1;
        }
    }
    ~DeafAddress() {
        if (filler >= 0) close(filler);
        if (listener >= 0) close(listener);
    }
    bool Ready() const { return filler >= 0; }
    DeafAddress(const DeafAddress&) = delete;
    DeafAddress& operator=(const DeafAddress&) = delete;
};
