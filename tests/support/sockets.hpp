#pragma once
// Plain sockets for the test helpers that work below the networking
// library, and the few points where POSIX sockets and Winsock differ: the
// handle type, closing, waiting, the errors that mean "try again", and
// Winsock's start-up. The rest of the socket calls (bind, listen, connect,
// getsockname, the address structures) are the same on both.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <optional>

namespace skarnveld::testing {

#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket invalidSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
inline constexpr NativeSocket invalidSocket = -1;
#endif

// Starts the system's socket library where it must be started before the
// first socket call (Winsock), once for the process; nothing on POSIX. The
// functions below call it themselves.
void startSockets();

// A TCP socket of `family` (AF_INET or AF_INET6) that child processes do not
// inherit, non-blocking if asked; invalidSocket when none can be made.
NativeSocket openTcpSocket(int family, bool nonBlocking = false);
void closeSocket(NativeSocket socket);
// The next connection on a listening socket (not inherited), or invalidSocket.
NativeSocket acceptConnection(NativeSocket listener);

// Connects, or on a non-blocking socket starts to; false when the attempt
// failed at once.
bool connectTo(NativeSocket socket, const sockaddr* address, socklen_t length);
// The error that ended a connection attempt (SO_ERROR), 0 when none.
int pendingError(NativeSocket socket);

// Whether `socket` becomes readable (data, end of stream or an error), or
// writable (also: its connection attempt ended either way), within `limit`.
bool waitReadable(NativeSocket socket, std::chrono::milliseconds limit);
bool waitWritable(NativeSocket socket, std::chrono::milliseconds limit);

// One send or receive, again when a signal interrupts it: the byte count,
// 0 at the end of the stream (receiving), -1 on an error. A send to a peer
// that has gone fails rather than raising a signal.
long long sendSome(NativeSocket socket, const char* data, std::size_t size);
long long receiveSome(NativeSocket socket, char* data, std::size_t size);
// Whether the last failed send or receive only had to wait: a non-blocking
// socket with nothing to do.
bool lastErrorWasWouldBlock();

// One send on a non-blocking `socket` that waits at most `limit` for room:
// the byte count, 0 when no room came, -1 on an error. In place of a send
// time-out, after which Winsock leaves it unknown what was sent.
inline long long sendWithin(NativeSocket socket, const char* data, std::size_t size, std::chrono::milliseconds limit) {
    long long n = sendSome(socket, data, size);
    if (n >= 0 || !lastErrorWasWouldBlock()) return n;
    if (!waitWritable(socket, limit)) return 0;
    n = sendSome(socket, data, size);
    return n >= 0 || !lastErrorWasWouldBlock() ? n : 0;
}
void shutdownSending(NativeSocket socket);
void shutdownBoth(NativeSocket socket);

// Whether this Windows program runs under Wine, whose sockets differ from
// Windows's in a few places that tests name; false on Windows and POSIX.
bool runningUnderWine();

// Connections to 127.0.0.1:`port` (or [::1]) in the state SYN-SENT, as the
// system's connection table lists them; nothing when it cannot be read.
std::optional<int> synSentTo(int port);

} // namespace skarnveld::testing
