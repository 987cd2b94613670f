#pragma once
// Socket settings whose system calls differ between platforms.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

namespace skarnveld {

// Makes the calls made on the socket itself (a write tried at once, a
// splice, a file sent) say would_block instead of waiting; the event
// library then also skips switching the socket itself before its first
// wait. A system call the first time only.
inline boost::system::error_code makeNonBlocking(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    return ec;
}

// When the system probes a connection that has gone quiet, and how many
// unanswered probes end it.
struct KeepAlive {
    std::chrono::seconds idle;      // quiet this long before the first probe
    std::chrono::seconds interval;  // between probes
    int probes;                     // unanswered probes that end the connection
};

// Keep-alive on, with these values (the count where the system lets it be
// set: Windows before 10 1703 keeps its own).
boost::system::error_code setKeepAlive(boost::asio::ip::tcp::socket& socket, const KeepAlive& keepAlive);
// The same on a listener, for the connections it accepts where they take
// over its settings (see acceptedConnectionsInheritTuning).
boost::system::error_code setKeepAlive(boost::asio::ip::tcp::acceptor& listener, const KeepAlive& keepAlive);

// Ends the connection when bytes sent on it stay unacknowledged for
// `limit` (zero: the system's own retransmission limit, many minutes).
// Linux applies it also to the probes of a peer's shut window, answered or
// not, so an alive peer that reads nothing is ended too: see
// ShutWindowWatch. Not available elsewhere (operation_not_supported).
boost::system::error_code limitUnacknowledgedTime(boost::asio::ip::tcp::socket& socket,
                                                  std::chrono::milliseconds limit);

// What the system holds of the bytes sent on a connection.
struct SendState {
    std::size_t unacknowledgedSegments = 0;  // sent and not yet acknowledged
    std::size_t notSentBytes = 0;            // queued, not yet sent
    unsigned unansweredProbes = 0;           // keep-alive or window probes since the peer last answered
};
// Nothing where the system does not tell (everywhere but Linux).
std::optional<SendState> sendState(boost::asio::ip::tcp::socket& socket);

// How many bytes sent on `socket` the peer has not acknowledged yet (sent or
// still queued); nothing where the system does not tell (Windows, here).
std::optional<std::size_t> unacknowledgedBytes(boost::asio::ip::tcp::socket& socket);

// Whether the peer of `socket` is known to have ended its stream (sent its
// FIN) or reset the connection, even while bytes it sent before are still
// unread. False where the system cannot tell (Windows, here): a stalled
// write then waits for its own end.
bool peerHasEnded(boost::asio::ip::tcp::socket& socket);

// Whether a listener should set SO_REUSEADDR: on POSIX it only lets us rebind
// over connections in TIME_WAIT; on Windows it would let another program bind
// the same port, so it stays off there.
bool listenerReusesAddress();

// Whether a connection accepted from a listener takes over the listener's
// no-delay and keep-alive settings (Linux copies them into the new socket),
// so that setting them once on the listener spares four system calls per
// accepted connection.
bool acceptedConnectionsInheritTuning();

// Whether every worker thread can accept on a listening socket of its own,
// all bound to one port, with the system spreading new connections over
// them (SO_REUSEPORT on Linux). Elsewhere one socket accepts for all.
bool listenerPerWorker();

// Lets further listeners of this user bind the port of `listener`; set
// before binding. Fails where listenerPerWorker() is false.
boost::system::error_code sharePortWithWorkers(boost::asio::ip::tcp::acceptor& listener);

} // namespace skarnveld
