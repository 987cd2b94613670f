#include "net/close_when_delivered.hpp"

#include "net/deadline.hpp"
#include "platform/socket_tuning.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/deferred.hpp>
#include <optional>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
// How often the send queue is looked at while the peer sends nothing.
constexpr std::chrono::milliseconds sendQueueCheck{20};
} // namespace

asio::awaitable<void> closeWhenDelivered(tcp::socket& socket, DrainUntil until, Clock::duration timeLimit,
                                         std::size_t maxDrained) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto deadline = Clock::now() + timeLimit;
    std::array<char, 4096> scratch;
    std::size_t drained = 0;
    for (;;) {
        // Where the system cannot tell, the peer's end or the time limit decides.
        std::optional<std::size_t> unacknowledged;
        if (until == DrainUntil::peerHasEverything) unacknowledged = unacknowledgedBytes(socket);
        if (unacknowledged && *unacknowledged == 0) break;
        auto now = Clock::now();
        if (now >= deadline || drained >= maxDrained) break;
        auto wakeUp = unacknowledged ? std::min(deadline, now + sendQueueCheck) : deadline;
        auto [ec, n] = co_await withDeadline<std::size_t>(
            socket.async_read_some(asio::buffer(scratch), asio::deferred), wakeUp);
        if (ec == asio::error::timed_out) continue;
        if (ec) break;  // the peer ended, or the connection failed
        drained += n;
    }
    socket.close(ignored);
}

} // namespace skarnveld
