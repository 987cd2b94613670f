#include "net/tune_connection.hpp"

#include "platform/socket_tuning.hpp"

#include <chrono>

namespace skarnveld {

void tuneConnection(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    setKeepAlive(socket, std::chrono::seconds(15), std::chrono::seconds(15));
}

} // namespace skarnveld
