#include "http/close_after_reply.hpp"

#include "http/connection.hpp"
#include "net/close_when_delivered.hpp"

namespace skarnveld {

boost::asio::awaitable<void> closeAfterReply(boost::asio::ip::tcp::socket& socket,
                                             std::chrono::milliseconds drainTimeLimit) {
    co_await closeWhenDelivered(socket, drainTimeLimit, maxRequestHeaderBytes);
}

} // namespace skarnveld
