#pragma once
// The socket settings every connection of a bridge carries.

#include "platform/socket_tuning.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <chrono>

namespace skarnveld {

// How a peer that vanishes without a word (no end, no reset: its packets
// are lost) is noticed.
struct DeadPeerLimits {
    // A quiet connection: 15 s, then three probes 15 s apart, the last
    // unanswered one ending it after a minute.
    KeepAlive keepAlive{std::chrono::seconds(15), std::chrono::seconds(15), 3};
    // Data in flight (where keep-alive does not probe): a bridge's bytes
    // unacknowledged for a minute end it (see ShutWindowWatch for the peer
    // that is alive but reads nothing).
    std::chrono::milliseconds unacknowledged{std::chrono::seconds(60)};
};

// The program's: tests give shorter ones.
inline constexpr DeadPeerLimits programDeadPeerLimits{};

// No-delay on, keep-alive as in `limits`: the settings of every accepted
// and every dialled connection. The limit on unacknowledged bytes is the
// bridge's to set (ShutWindowWatch).
void tuneConnection(boost::asio::ip::tcp::socket& socket, const DeadPeerLimits& limits = programDeadPeerLimits);

// The same settings on a listener, where the connections it accepts take
// them over (Linux); elsewhere harmless.
void tuneListener(boost::asio::ip::tcp::acceptor& listener, const DeadPeerLimits& limits = programDeadPeerLimits);

// Gives a connection accepted from a listener tuned by tuneListener the
// settings above: nothing to do where it took them over from the listener.
void tuneAcceptedConnection(boost::asio::ip::tcp::socket& socket,
                            const DeadPeerLimits& limits = programDeadPeerLimits);

// What each of a bridge's two sockets is given for its send and for its
// receive queue. The system would otherwise grow both queues with the
// traffic, to megabytes each, and keep them full behind a peer that stops
// reading: two thousand stalled bridges would then hold all of the
// machine's TCP memory. Linux doubles the figure for its own bookkeeping.
inline constexpr std::size_t bridgeSocketBufferSize = 128 * 1024;

// Fixes both queues of a bridge's socket at bridgeSocketBufferSize, which
// also ends the system's growing of them; best effort, like the settings
// above.
void boundBridgeBuffers(boost::asio::ip::tcp::socket& socket);

} // namespace skarnveld
