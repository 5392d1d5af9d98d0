// Name to IPv4 address with a bound. getaddrinfo has none of its own: a name
// server that moves its answer to TCP and then hangs holds it for ever.
#pragma once

#include <cstdint>

// Stores the first IPv4 address of name (network byte order) in *address when
// address is not null. A numeric address is taken as it is, without a lookup.
// A name is looked up on a thread of its own; after timeoutMs the caller gives
// up and the thread is left to end whenever the lookup does. While a few such
// lookups are still stuck, a further name fails at once instead of starting
// another. False when the name does not resolve within the bound.
bool ResolveIPv4(const char* name, int timeoutMs, std::uint32_t* address);
