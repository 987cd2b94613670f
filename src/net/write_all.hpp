#pragma once
// Writing a whole message to a socket on the data path: at once when the
// socket takes all of it, the usual case, else the rest as the socket
// drains. The first try spares the trip through the event loop (and its
// extra poll) that even a write completing at once otherwise takes.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace skarnveld {

// `first` then `second` (either may be empty), gathered into one write.
boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::ip::tcp::socket& socket,
                                                           boost::asio::const_buffer first,
                                                           boost::asio::const_buffer second = {});

} // namespace skarnveld
