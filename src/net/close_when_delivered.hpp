#pragma once
// Ending a connection without destroying bytes already sent on it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <limits>

namespace skarnveld {

// Shuts the send side, so the peer sees the end after our last bytes; then
// reads and drops what the peer still sends until it has acknowledged
// everything we sent, or ends, or `timeLimit` passes, or `maxDrained` bytes
// have been dropped; then closes. Closing at once with unread input would
// make the system reset the connection, and a reset destroys what is still
// on its way to the peer.
boost::asio::awaitable<void> closeWhenDelivered(boost::asio::ip::tcp::socket& socket,
                                                std::chrono::steady_clock::duration timeLimit,
                                                std::size_t maxDrained = std::numeric_limits<std::size_t>::max());

} // namespace skarnveld
