#include "http/client_end.hpp"

#include "net/as_tuple.hpp"
#include "platform/socket_tuning.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> untilClientEnds(tcp::socket& socket) {
    // Cancelled, this ends at its next look instead of throwing there, and
    // starts no wait that the cancellation, already past, would not end.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    for (;;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asTuple);
        if (cancellation.cancelled() != asio::cancellation_type::none || ec) co_return;
        char byte;
        boost::system::error_code peekError;
        std::size_t peeked = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peekError);
        if (peekError == asio::error::would_block) continue;  // woken for nothing
        if (peekError || peeked == 0 || peerHasEnded(socket)) co_return;
        // Bytes wait unread, so the socket stays readable: nothing more to
        // learn from it until they are read.
        asio::steady_timer never(socket.get_executor(), std::chrono::steady_clock::time_point::max());
        co_await never.async_wait(asTuple);
        co_return;
    }
}

} // namespace skarnveld
