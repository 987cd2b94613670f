#pragma once
// Ending a connection without destroying bytes already sent on it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <limits>

namespace skarnveld {

// When a closing connection stops reading what the peer still sends.
enum class DrainUntil {
    peerHasEverything,  // it acknowledged all we sent, or it ends
    peerEnds,           // it ends: a peer still sending is not cut off early
};

// Shuts the send side, so the peer sees the end after our last bytes; then
// reads and drops what the peer still sends until `until` says, or
// `timeLimit` passes, or `maxDrained` bytes have been dropped; then closes.
// Closing at once with unread input would make the system reset the
// connection, and a reset destroys what is still on its way to the peer.
boost::asio::awaitable<void> closeWhenDelivered(boost::asio::ip::tcp::socket& socket, DrainUntil until,
                                                std::chrono::steady_clock::duration timeLimit,
                                                std::size_t maxDrained = std::numeric_limits<std::size_t>::max());

} // namespace skarnveld
