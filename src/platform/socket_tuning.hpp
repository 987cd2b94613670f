#pragma once
// Socket settings whose system calls differ between platforms.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

namespace skarnveld {

// Keep-alive on, with the idle time before the first probe and the time
// between probes; the number of probes stays the system's.
boost::system::error_code setKeepAlive(boost::asio::ip::tcp::socket& socket,
                                       std::chrono::seconds idle, std::chrono::seconds interval);

// Whether a listener should set SO_REUSEADDR: on POSIX it only lets us rebind
// over connections in TIME_WAIT; on Windows it would let another program bind
// the same port, so it stays off there.
bool listenerReusesAddress();

} // namespace skarnveld
