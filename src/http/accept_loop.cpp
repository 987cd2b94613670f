#include "http/accept_loop.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
#ifdef _WIN32
    // An accept that completes through the completion port reports the
    // kernel's own shortages as these codes, which match none of the
    // portable conditions below (Winsock's WSAEMFILE, WSAENOBUFS,
    // WSAECONNRESET, ... and the file and memory codes do).
    if (ec.category() == boost::system::system_category()) {
        switch (ec.value()) {
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_NONPAGED_SYSTEM_RESOURCES:
        case ERROR_PAGED_SYSTEM_RESOURCES:
        case ERROR_COMMITMENT_LIMIT:
            return true;
        default:
            break;
        }
    }
#endif
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
           ec == errc::connection_aborted || ec == errc::connection_reset ||
           ec == errc::interrupted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::interrupted;
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
    using std::chrono::milliseconds;
    if (previous <= milliseconds(0)) return milliseconds(5);
    return std::min(previous * 2, milliseconds(1000));
}

AcceptLoop::AcceptLoop(tcp::acceptor listener, PlaceNext placeNext, Start start)
    : state_(std::make_shared<State>(State{std::move(listener), std::move(placeNext), std::move(start)})) {}

void AcceptLoop::stop() const {
    asio::post(state_->listener.get_executor(), [state = state_] {
        boost::system::error_code ignored;
        state->listener.close(ignored);
    });
}

asio::awaitable<boost::system::error_code> AcceptLoop::acceptUntilFailure(std::shared_ptr<State> state,
                                                                          std::function<void()> started) {
    std::chrono::milliseconds delay{0};
    if (started) started();
    for (;;) {
        auto [ec, socket] =
            co_await state->listener.async_accept(state->placeNext(), asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            delay = std::chrono::milliseconds(0);
            state->start(std::move(socket));
            continue;
        }
        if (!isTemporaryAcceptError(ec)) co_return ec;
        delay = nextAcceptDelay(delay);
        logLine("http: Accept error: %v; retrying in %v", {ec, delay});
        asio::steady_timer pause(state->listener.get_executor(), delay);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

} // namespace skarnveld
