#pragma once
// The socket settings every connection of a bridge carries.

#include <boost/asio/ip/tcp.hpp>

namespace skarnveld {

// No-delay on, keep-alive with 15 s idle and 15 s between probes: the
// settings of every accepted and every dialled connection.
void tuneConnection(boost::asio::ip::tcp::socket& socket);

} // namespace skarnveld
