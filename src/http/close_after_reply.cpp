#include "http/close_after_reply.hpp"

#include "http/connection.hpp"
#include "net/deadline.hpp"

#include <array>
#include <boost/asio/deferred.hpp>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> closeAfterReply(tcp::socket& socket, std::chrono::milliseconds drainTimeLimit) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto deadline = std::chrono::steady_clock::now() + drainTimeLimit;
    std::array<char, 4096> scratch;
    std::size_t drained = 0;
    while (drained < maxRequestHeaderBytes) {
        auto [ec, n] = co_await withDeadline<std::size_t>(
            socket.async_read_some(asio::buffer(scratch), asio::deferred), deadline);
        if (ec) break;
        drained += n;
    }
    socket.close(ignored);
}

} // namespace skarnveld
