#pragma once
// The socket settings every connection of a bridge carries.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace skarnveld {

// No-delay on, keep-alive with 15 s idle and 15 s between probes: the
// settings of every accepted and every dialled connection.
void tuneConnection(boost::asio::ip::tcp::socket& socket);

// The same settings on a listener, where the connections it accepts take
// them over (Linux); elsewhere harmless.
void tuneListener(boost::asio::ip::tcp::acceptor& listener);

// Gives a connection accepted from a listener tuned by tuneListener the
// settings above: nothing to do where it took them over from the listener.
void tuneAcceptedConnection(boost::asio::ip::tcp::socket& socket);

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
