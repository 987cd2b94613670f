#pragma once
// Setting up a listening socket: its options, the bind, the settings its
// connections take over, the listen. The program's own listener and each
// worker's listener beside it are made the same way.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <optional>

namespace skarnveld {

struct ListenerOptions {
    std::optional<bool> v6Only;  // IPV6_V6ONLY (false: also IPv4, as mapped addresses); unset: the system's default
    bool reuseAddress = false;   // SO_REUSEADDR where true; left at the system's default otherwise
    bool sharePort = false;      // sharePortWithWorkers
};

// Opens `acceptor` for the protocol of `endpoint`, sets `options` and binds.
boost::system::error_code openAndBind(boost::asio::ip::tcp::acceptor& acceptor,
                                      const boost::asio::ip::tcp::endpoint& endpoint, const ListenerOptions& options);

// openAndBind, then the settings accepted connections take over
// (tuneListener), then listens.
boost::system::error_code openListener(boost::asio::ip::tcp::acceptor& acceptor,
                                       const boost::asio::ip::tcp::endpoint& endpoint,
                                       const ListenerOptions& options);

// A listener on `context` for the port of `first`, with the options of
// `first` and the port shared; nothing when the system refuses one (`first`
// does not share its port, or the system shares none).
std::optional<boost::asio::ip::tcp::acceptor> listenerBeside(boost::asio::io_context& context,
                                                             const boost::asio::ip::tcp::acceptor& first);

} // namespace skarnveld
