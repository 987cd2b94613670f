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
#include <chrono>
#include <functional>

namespace skarnveld {

// Asked now and then while a write has been stalled: whether to give it up.
using GiveUpOnStall = std::function<bool()>;
// How often a stalled write asks. Only a stalled write has a timer at all.
inline constexpr std::chrono::seconds stallCheckInterval{1};

// `first` then `second` (either may be empty), gathered into one write.
// With `giveUp`, a write that the socket has not taken whole is asked about
// every stallCheckInterval, and ends with timed_out once it says so; what it
// had not written then is dropped. It ends with timed_out too, at once, when
// the system gives up on the peer.
boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::ip::tcp::socket& socket,
                                                           boost::asio::const_buffer first,
                                                           boost::asio::const_buffer second = {},
                                                           const GiveUpOnStall* giveUp = nullptr);

} // namespace skarnveld
