// Name to IPv4 address with a bound. getaddrinfo has none of its own: a name
// server that moves its answer to TCP and then hangs holds it for ever.
// Every name lookup of the program goes through here (HTTP requests, the SMS
// gateway, mail, routers), so the threads that such a server holds are capped
// for the whole program.
#pragma once

#include <atomic>
#include <cstdint>

// Who asks: device polls have places of their own, apart from everything
// else, so devices named only in a name server that holds every query can
// never leave an alarm call or a router script without a lookup.
enum class LookupKind { Call = 0, DevicePoll = 1 };

enum class LookupResult {
    Found,
    NotFound,    // the name server says there is no such name, or no name given
    TimedOut,    // no answer within the bound
    NoPlace,     // every place of the caller's kind held by lookups given up on
    NoThread,    // the system refused the lookup thread
    Cancelled,
};

// Stores the first IPv4 address of name (network byte order) in *address when
// address is not null. A numeric address is taken as it is, without a lookup
// and without a thread. A name is looked up on a thread of a pool of 4 for the
// caller's kind (8 lookup threads for the whole program); after timeoutMs the
// caller gives up and the thread, still holding its place in the pool, ends
// whenever the lookup does. A caller that finds its pool busy waits within its
// bound for a place; when all four are held by lookups given up on, it fails at
// once. A cancel flag that turns true ends the wait within about 50 ms.
LookupResult LookupIPv4(const char* name, int timeoutMs, std::uint32_t* address,
                        const std::atomic<bool>* cancel = nullptr, LookupKind kind = LookupKind::Call);

// The same, true when found.
bool ResolveIPv4(const char* name, int timeoutMs, std::uint32_t* address,
                 const std::atomic<bool>* cancel = nullptr, LookupKind kind = LookupKind::Call);

// Why a lookup failed, for a log line ("the name was not found", ...).
const char* LookupFailureText(LookupResult result);
