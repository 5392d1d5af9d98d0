#pragma once
// One router command over one TCP connection: target parsing, the
// line-by-line dialogue with its transcript, and the telnet option replies.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Target text "host[:port]" to addresses and a port (network order). port
// comes in as the default in host order. A host that is not a numeric address
// is resolved as a name, to every address it has. True when an address was
// found.
bool ParseHostPort(const char* text, std::vector<uint32_t>& addresses, uint16_t& port);

// Collects what the peer sends until it has been quiet for 0.5 s after its
// last data (1 s when it sends nothing), for 5 s at most and never past
// `until`. 1 when it fell quiet or the time is up, 0 when it closed, negative
// on failure; data taken before a failure stays in text.
int RecvAvailable(int sock, std::string& text,
                  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

// When data holds telnet option requests (and does not end in text), replaces
// it by the replies and returns true; otherwise leaves it unchanged.
bool TelnetNegotiate(std::string& data);

// Plays the body line by line against the first of the addresses (network
// order) that takes the connection, on port, and
// returns the transcript: before each line, what the peer said, then the line.
// "!!! error connecting server" or "!!! error sending data" on failure. An
// HTTP dialogue is one request: it ends within the HTTP client's bound in all
// (30 s), lines not sent by then are left out.
std::string RunTcpScript(const std::vector<uint32_t>& addresses, uint16_t port, const std::string& body,
                         bool telnet);
