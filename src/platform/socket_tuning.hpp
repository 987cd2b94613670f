#pragma once
// Socket settings whose system calls differ between platforms.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

namespace skarnveld {

// Keep-alive on, with the idle time before the first probe and the time
// between probes; the number of probes stays the system's.
boost::system::error_code setKeepAlive(boost::asio::ip::tcp::socket& socket,
                                       std::chrono::seconds idle, std::chrono::seconds interval);

// How many bytes sent on `socket` the peer has not acknowledged yet (sent or
// still queued); nothing where the system does not tell (Windows, here).
std::optional<std::size_t> unacknowledgedBytes(boost::asio::ip::tcp::socket& socket);

// Whether a listener should set SO_REUSEADDR: on POSIX it only lets us rebind
// over connections in TIME_WAIT; on Windows it would let another program bind
// the same port, so it stays off there.
bool listenerReusesAddress();

} // namespace skarnveld
