#pragma once
// Ending a connection after its last reply without losing that reply.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace skarnveld {

// How long a closing connection keeps reading what the peer still sends.
inline constexpr std::chrono::milliseconds closeDrainTimeLimit{500};

// Shuts the send side, then reads and drops what still arrives until the
// client ends, at most `drainTimeLimit` and 1 MiB, before closing: closing
// with unread request bytes pending would make the system reset the
// connection, and the client could lose the reply.
boost::asio::awaitable<void> closeAfterReply(boost::asio::ip::tcp::socket& socket,
                                             std::chrono::milliseconds drainTimeLimit = closeDrainTimeLimit);

} // namespace skarnveld
