// Name to IPv4 address with a bound. getaddrinfo has none of its own: a name
// server that moves its answer to TCP and then hangs holds it for ever.
// Every name lookup of the program goes through here (HTTP requests, the SMS
// gateway, mail, routers), so the threads that such a server holds are capped
// for the whole program.
#pragma once

#include <atomic>
#include <cstdint>

// Stores the first IPv4 address of name (network byte order) in *address when
// address is not null. A numeric address is taken as it is, without a lookup
// and without a thread. A name is looked up on a thread of a pool of 4 for the
// whole program; after timeoutMs the caller gives up and the thread, still
// holding its place in the pool, ends whenever the lookup does. A caller that
// finds the pool busy waits within its bound for a place; when all four are
// held by lookups given up on, it fails at once. False when the name does not
// resolve within the bound or no thread can be started. A cancel flag that
// turns true ends the wait within about 50 ms, as a failure.
bool ResolveIPv4(const char* name, int timeoutMs, std::uint32_t* address,
                 const std::atomic<bool>* cancel = nullptr);
