// Name to IPv4 address with a bound. getaddrinfo has none of its own (a name
// server that moves its answer to TCP and then hangs holds it for ever) and
// cannot be called off, so lookups run on c-ares, on the caller's own thread:
// no lookup thread, no pool, nothing left behind once the caller gives up.
// The hosts file and DNS are read in the order the system's settings give
// (nsswitch.conf, resolv.conf); other name services are not asked.
#pragma once

#include <atomic>
#include <cstdint>

enum class LookupResult {
    Found,
    NotFound,   // the name server says there is no such name, or no name given
    TimedOut,   // no answer within the bound
    Failed,     // no lookup could be made (no resolver settings, no socket)
    Cancelled,
};

// Stores the first IPv4 address of name (network byte order) in *address when
// address is not null. A numeric address is taken as it is, without a lookup.
// A name of the hosts file is answered at once, whatever the name server does;
// a held name server costs the lookup its sockets until timeoutMs, when they
// are closed. A cancel flag that turns true ends the lookup within about 50 ms.
LookupResult LookupIPv4(const char* name, int timeoutMs, std::uint32_t* address,
                        const std::atomic<bool>* cancel = nullptr);

// The same, true when found.
bool ResolveIPv4(const char* name, int timeoutMs, std::uint32_t* address,
                 const std::atomic<bool>* cancel = nullptr);

// Why a lookup failed, for a log line ("the name was not found", ...).
const char* LookupFailureText(LookupResult result);
