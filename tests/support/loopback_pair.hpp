#pragma once
// Two connected TCP sockets on loopback, both on one io_context, for tests
// that drive one end through the program's code and the other by hand.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>

namespace skarnveld::testing {

// `first` connected to `second`.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopbackPair(
    boost::asio::io_context& context) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::loopback(), 0});
    tcp::socket first(context), second(context);
    first.connect(acceptor.local_endpoint());
    acceptor.accept(second);
    return {std::move(first), std::move(second)};
}

} // namespace skarnveld::testing
