#include "net/tune_connection.hpp"

namespace skarnveld {

void tuneConnection(boost::asio::ip::tcp::socket& socket, const DeadPeerLimits& limits) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    setKeepAlive(socket, limits.keepAlive);
}

void tuneListener(boost::asio::ip::tcp::acceptor& listener, const DeadPeerLimits& limits) {
    boost::system::error_code ignored;
    listener.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    setKeepAlive(listener, limits.keepAlive);
}

void tuneAcceptedConnection(boost::asio::ip::tcp::socket& socket, const DeadPeerLimits& limits) {
    if (!acceptedConnectionsInheritTuning()) tuneConnection(socket, limits);
}

void boundBridgeBuffers(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    const int size = static_cast<int>(bridgeSocketBufferSize);
    socket.set_option(boost::asio::socket_base::send_buffer_size(size), ignored);
    socket.set_option(boost::asio::socket_base::receive_buffer_size(size), ignored);
}

} // namespace skarnveld
