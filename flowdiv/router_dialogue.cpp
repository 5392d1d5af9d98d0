#include "flowdiv/router_dialogue.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/http.h"
#include "core/number.h"
#include "core/resolve.h"
#include "core/settings.h"
#include "core/socket.h"
#include "core/text.h"

namespace {

constexpr unsigned char IAC = 255;
constexpr unsigned char DONT = 254;
constexpr unsigned char DO = 253;
constexpr unsigned char WONT = 252;
constexpr unsigned char WILL = 251;
constexpr unsigned char SB = 250;
constexpr unsigned char SE = 240;
constexpr unsigned char SUPPRESS_GO_AHEAD = 3;

constexpr int kFirstWaitMs = 1000;
constexpr int kQuietMs = 500;
// A peer that never falls quiet must not hold the task thread for ever.
constexpr auto kMaxCollect = std::chrono::seconds(5);
constexpr std::size_t kMaxCollectBytes = 1 << 20;
// Real servers negotiate in a few rounds; one that never stops is given up on.
constexpr int kMaxNegotiationTurns = 10;

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;
// Holds the task thread; a name server that hangs must not hold it for ever.
constexpr int kLookupWaitMs = 5000;
// The router's connection, every address of its name included.
constexpr int kConnectWaitMs = 5000;

bool IsTextByte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || (c >= 0x09 && c <= 0x0D); }

}  // namespace

bool ParseHostPort(const char* text, std::vector<uint32_t>& addresses, uint16_t& port) {
    port = htons(port);
    char host[256] = {};
    char portText[256] = {};
    if (ScanPatternV(text, "%:%", static_cast<int>(sizeof(host)), host, portText) == 0) return false;

    LookupIPv4(host, kLookupWaitMs, &addresses);
    // Neither the unspecified address nor the broadcast one is a router.
    addresses.erase(std::remove_if(addresses.begin(), addresses.end(),
                                   [](uint32_t a) { return a == 0 || a == kNoAddress; }),
                    addresses.end());
    const int32_t number = ReadLeadingInt(portText);
    if (number != 0) port = htons(static_cast<uint16_t>(number));
    return !addresses.empty();
}

int RecvAvailable(int sock, std::string& text, std::chrono::steady_clock::time_point until) {
    using Clock = std::chrono::steady_clock;
    text.clear();
    const auto deadline = std::min(Clock::now() + kMaxCollect, until);
    int limitMs = kFirstWaitMs;
    char buffer[4096];
    for (;;) {
        // Rounded up, so that nothing is left once this says so.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 1;
        const int ready = WaitReadable(sock, static_cast<int>(std::min<long long>(limitMs, left)));
        if (ready == 0) return 1;
        if (ready < 0) return ready;
        const ssize_t got = recv(sock, buffer, sizeof(buffer), 0);
        if (got <= 0) return static_cast<int>(got);
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() >= kMaxCollectBytes || Clock::now() >= deadline) return 1;
        limitMs = kQuietMs;
    }
}

bool TelnetNegotiate(std::string& data) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t size = data.size();

    std::size_t tail = 0;
    while (tail < size && IsTextByte(bytes[size - 1 - tail])) ++tail;
    if (tail > 5) return false;

    std::string replies;
    auto reply = [&replies](std::initializer_list<unsigned char> seq) {
        for (unsigned char c : seq) replies.push_back(static_cast<char>(c));
    };
    std::size_t pos = 0;
    for (;;) {
        const void* found = pos < size ? std::memchr(bytes + pos, IAC, size - pos) : nullptr;
        if (found == nullptr) break;
        const std::size_t i = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - bytes);
        if (i + 2 >= size) break;
        const unsigned char command = bytes[i + 1];
        const unsigned char option = bytes[i + 2];
        pos = i + 3;
        switch (command) {
            case DO: reply({IAC, option == SUPPRESS_GO_AHEAD ? WILL : WONT, option}); break;
            case WILL: reply({IAC, option == SUPPRESS_GO_AHEAD ? DO : DONT, option}); break;
            case WONT: reply({IAC, DONT, option}); break;
            case DONT: reply({IAC, WONT, option}); break;
            case SB: {
                const void* se = std::memchr(bytes + i, SE, size - i);
                if (se == nullptr) break;
                const std::size_t s = static_cast<std::size_t>(static_cast<const unsigned char*>(se) - bytes);
                if (s < i + 5) break;
                reply({IAC, SB, option, 0x30, IAC, SE});
                pos = s + 1;
                break;
            }
            default: break;
        }
    }
    if (replies.empty()) return false;
    data = std::move(replies);
    return true;
}

std::string RunTcpScript(const std::vector<uint32_t>& addresses, uint16_t port, const std::string& body,
                         bool telnet) {
    using Clock = std::chrono::steady_clock;
    // An HTTP command is one request, bounded in all as the HTTP client's are:
    // a server that never falls quiet would hold every line's wait for its 5 s.
    const auto limit = std::chrono::milliseconds(CHttpClient::ScaledRequestLimit(CHttpClient::DefaultRequestLimitMs));
    const Clock::time_point until = telnet ? Clock::time_point::max() : Clock::now() + limit;
    std::string transcript;
    const int sock = ConnectTcpAny(addresses, port, kConnectWaitMs);
    if (sock == kInvalidSocket) return "!!! error connecting server";

    const uint32_t delayMs = CurrentSettings()->SendDelay;
    std::size_t rest = 0;
    int negotiationTurns = 0;
    std::string received;
    bool sentAll = false;
    while (rest < body.size()) {
        if (RecvAvailable(sock, received, until) < 1 || Clock::now() >= until) break;
        ssize_t sent;
        if (telnet && ++negotiationTurns <= kMaxNegotiationTurns && TelnetNegotiate(received)) {
            // This turn answers the options and sends no script line.
            sent = send(sock, received.data(), received.size(), MSG_NOSIGNAL);
        } else {
            telnet = false;
            transcript += received;
            const std::size_t lineEnd = body.find('\n', rest);
            const std::size_t length = (lineEnd == std::string::npos ? body.size() : lineEnd + 1) - rest;
            transcript.append(body, rest, length);
            sent = send(sock, body.data() + rest, length, MSG_NOSIGNAL);
            if (sent > 0) rest += static_cast<std::size_t>(sent);
            sentAll = rest == body.size();
        }
        if (sent == 0) break;
        if (sent < 0) {
            transcript = "!!! error sending data";
            break;
        }
        if (delayMs > 0)
            std::this_thread::sleep_until(std::min(Clock::now() + std::chrono::milliseconds(delayMs), until));
    }

    // A router may end the session as soon as it sees the end of input,
    // before it has read the last line: its answer shows that it has.
    if (sentAll) RecvAvailable(sock, received, until);
    shutdown(sock, SHUT_WR);
    RecvAvailable(sock, received, until);
    close(sock);
    return transcript;
}
