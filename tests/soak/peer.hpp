#pragma once
// The TCP destination of every bridge in the soak scenarios: it learns which
// bridge a connection belongs to from the connection's first 8 bytes.

#include "support/echo.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace skarnveld::soak {

// Listens on 127.0.0.1; each connection's first 8 bytes name a handler
// registered with expect(), which then owns the connection. Connections with
// an unknown name, or none, are read to their end and counted as strays.
class Peer {
public:
    using Handler = std::function<void(boost::asio::ip::tcp::socket)>;
    explicit Peer(boost::asio::io_context& io);
    int port() const { return port_; }
    // The 8 bytes a browser sends first to reach `handler`.
    std::string expect(Handler handler);
    std::uint64_t strays() const { return strays_; }
    void stop();

private:
    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> identify(boost::asio::ip::tcp::socket socket);
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Handler> handlers_;
    std::uint64_t strays_ = 0;
};

// Destination behaviours that need nothing from the scenario (the echo is
// the test kit's echoUntilEnd).
boost::asio::awaitable<void> sinkUntilEnd(boost::asio::ip::tcp::socket socket);

} // namespace skarnveld::soak
