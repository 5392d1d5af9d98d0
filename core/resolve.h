// Name to IPv4 addresses with a bound. getaddrinfo has none of its own (a name
// server that moves its answer to TCP and then hangs holds it for ever) and
// cannot be called off, so lookups run on c-ares, on the caller's own thread:
// no lookup thread, no pool of threads, nothing left behind once the caller
// gives up. What is asked and how is the system's: the hosts file and DNS in
// the order nsswitch.conf gives, each asked in turn until one knows the name
// (so a hosts file after DNS still answers when the name server fails), with
// resolv.conf as glibc reads it: timeout, attempts, ndots, search list,
// use-vc and name servers. Other name services are not asked. A resolver
// channel is kept between lookups and made anew when resolv.conf,
// nsswitch.conf or the variables that override them change, as glibc
// re-reads resolv.conf; the hosts file is read at each lookup, and no lock is
// held while a file is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

enum class LookupResult {
    Found,
    NotFound,   // the name server says there is no such name, or no name given
    TimedOut,   // no answer within the bound
    Refused,    // the name server refused the query or failed it (SERVFAIL)
    Failed,     // no lookup could be made (no resolver settings, no socket, no file)
    Cancelled,
};

// Stores every IPv4 address of name (network byte order, in the order the
// source gave them, each once) in *addresses when addresses is not null. A
// numeric address is read as inet_aton reads it (127.1, 0x7f.0.0.1 and
// 010.0.0.1 included), without a lookup. A name of the hosts file is answered
// at once when the hosts file comes first; a held name server costs the
// lookup its sockets until timeoutMs, when they are closed. A cancel flag that
// turns true ends the lookup within about 50 ms.
LookupResult LookupIPv4(const char* name, int timeoutMs, std::vector<std::uint32_t>* addresses,
                        const std::atomic<bool>* cancel = nullptr);

// The same, true when found, with the first address in *address when not null.
bool ResolveIPv4(const char* name, int timeoutMs, std::uint32_t* address,
                 const std::atomic<bool>* cancel = nullptr);

// A numeric IPv4 address as inet_aton reads it, the whole text and nothing
// after it (getaddrinfo's reading, and the HTTP library's).
bool ReadIPv4Address(const char* text, std::uint32_t* address);

// Why a lookup failed, for a log line ("the name was not found", ...).
const char* LookupFailureText(LookupResult result);
