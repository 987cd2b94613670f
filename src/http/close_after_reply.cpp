#include "http/close_after_reply.hpp"

#include "http/connection.hpp"
#include "net/close_when_delivered.hpp"

namespace skarnveld {

boost::asio::awaitable<void> closeAfterReply(boost::asio::ip::tcp::socket& socket,
                                             std::chrono::milliseconds drainTimeLimit) {
    // A client may still be sending the rest of its request: it is read to
    // its end (within the limits) rather than cut off once it has the reply.
    co_await closeWhenDelivered(socket, DrainUntil::peerEnds, drainTimeLimit, maxRequestHeaderBytes);
}

} // namespace skarnveld
