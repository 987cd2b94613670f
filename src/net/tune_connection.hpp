#pragma once
// The socket settings every connection of a bridge carries.

#include <boost/asio/ip/tcp.hpp>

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

} // namespace skarnveld
