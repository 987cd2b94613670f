#include "net/tune_connection.hpp"

#include "platform/socket_tuning.hpp"

#include <chrono>

namespace skarnveld {

namespace {
constexpr std::chrono::seconds keepAliveIdle{15};
constexpr std::chrono::seconds keepAliveInterval{15};
} // namespace

void tuneConnection(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    setKeepAlive(socket, keepAliveIdle, keepAliveInterval);
}

void tuneListener(boost::asio::ip::tcp::acceptor& listener) {
    boost::system::error_code ignored;
    listener.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    setKeepAlive(listener, keepAliveIdle, keepAliveInterval);
}

void tuneAcceptedConnection(boost::asio::ip::tcp::socket& socket) {
    if (!acceptedConnectionsInheritTuning()) tuneConnection(socket);
}

void boundBridgeBuffers(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    const int size = static_cast<int>(bridgeSocketBufferSize);
    socket.set_option(boost::asio::socket_base::send_buffer_size(size), ignored);
    socket.set_option(boost::asio::socket_base::receive_buffer_size(size), ignored);
}

} // namespace skarnveld
