// TCP stream socket routines with time limits. Every socket that passes
// through them is switched to non-blocking mode and stays so; the caller owns
// the socket and closes it. Addresses and ports are in network byte order.
// Timeouts are milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

constexpr int kInvalidSocket = -1;

// Switches the socket to non-blocking mode: 0 on success, -1 on failure.
int SetNonBlocking(int sock);

// Wait until the socket is readable / writable, at most timeoutMs.
// Returns 1 when ready, the negated pending socket error (-ECONNREFUSED, ...)
// when one is pending, 0 on timeout, and -1 when the wait itself fails
// (negative timeout, bad descriptor).
int WaitReadable(int sock, int timeoutMs);
int WaitWritable(int sock, int timeoutMs);

// Sends all length bytes, waiting up to timeoutMs (negative: 600000) each time
// the socket cannot take more. Returns the number of bytes sent; fewer than
// length means a failure, a timeout or a closed connection. Never raises
// SIGPIPE.
int SendAll(int sock, const void* data, int length, int timeoutMs);

// Receives up to maxBytes. Keeps waiting (timeoutMs each time, negative:
// 600000) while fewer than minBytes have arrived; once minBytes are in, returns
// as soon as nothing more is waiting. Returns the number of bytes received; 0
// when the peer closed the connection before sending anything.
int RecvRange(int sock, void* buffer, int minBytes, int maxBytes, int timeoutMs);

// The last 64 descriptors of the open-files limit (an eighth of a small one)
// are the program's own: its window library's threads, the logs, the
// database, the settings files. Connections and name lookups to outside
// peers take theirs only through the calls below, never from those last few,
// so that a crowd of silent peers can never take what the rest of the
// program cannot do without. Their lock covers the check and the opening, no
// wait and no file.

// A name lookup leaves as many descriptors again: a name server that holds
// its queries keeps a crowd of lookups for seconds, and connections to the
// devices that answer still find some.
enum class Opening { Connection, Lookup };

// False once one more descriptor would come from the last few.
bool DescriptorsToSpare(Opening kind = Opening::Connection);

// Runs open, which takes at most count descriptors (at most 8) and keeps
// them or gives them back before it returns, when the count lowest free ones
// lie below the last few; false, without running it, otherwise. open must
// not wait or open through these calls itself.
bool WithSpareDescriptors(int count, const std::function<void()>& open);

// socket(2) (close-on-exec) through that gate: the descriptor it gets is
// checked, and one from the last few is closed again; -1 with errno EMFILE
// then.
int OpenSpareSocket(int family, int type, int protocol, Opening kind = Opening::Connection);

// Opens an IPv4 TCP connection within timeoutMs. Returns the connected
// non-blocking socket, or kInvalidSocket (no socket is left open then).
int ConnectTcp(std::uint32_t address, std::uint16_t port, int timeoutMs);

// The same for every address of a name, tried in turn within timeoutMs in
// all: a refused one moves on at once; while more addresses follow, one that
// stays silent has half of what is left, so the next one still has its turn.
int ConnectTcpAny(const std::vector<std::uint32_t>& addresses, std::uint16_t port, int timeoutMs);
