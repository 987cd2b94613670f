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

bool lacksDescriptors(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    // Winsock's WSAEMFILE and the system's ERROR_TOO_MANY_OPEN_FILES compare
    // equal to the first.
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == asio::error::no_descriptors;
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
    using std::chrono::milliseconds;
    // Successive failures wait 5, 10, 20, 40, 80, 160, 320, 640 and then 1000 ms.
    if (previous <= milliseconds(0)) return milliseconds(5);
    return std::min(previous * 2, milliseconds(1000));
}

std::chrono::milliseconds AcceptRetries::failed(bool shedding) {
    using std::chrono::milliseconds;
    if (!shedding) {
        shortStreak_ = 0;
        delay_ = nextAcceptDelay(delay_);
        return delay_;
    }
    return ++shortStreak_ == 1 ? milliseconds(0) : milliseconds(1);
}

void AcceptRetries::accepted() {
    delay_ = std::chrono::milliseconds(0);
    shortStreak_ = 0;
}

bool SpacedLines::due(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (lastSeen_ && now - *lastSeen_ > std::chrono::seconds(1)) spacing_ = std::chrono::milliseconds(0);
    lastSeen_ = now;
    if (lastLine_ && now - *lastLine_ < spacing_) return false;
    lastLine_ = now;
    spacing_ = nextAcceptDelay(spacing_);
    return true;
}

AcceptLoop::AcceptLoop(tcp::acceptor listener, PlaceNext placeNext, Start start, ShedForNewcomer shed)
    : state_(std::make_shared<State>(State{std::move(listener), std::move(placeNext), std::move(start),
                                           std::move(shed), nullptr})) {
    if (state_->shed) state_->spare = std::make_unique<SpareDescriptor>();
}

void AcceptLoop::stop() const {
    // Posting keeps the listener on its own executor, and the captured pointer keeps it alive
    // until the handler has run. Closing cancels a waiting accept, whose error is not temporary
    // and so ends the loop.
    asio::post(state_->listener.get_executor(), [state = state_] {
        boost::system::error_code ignored;
        state->listener.close(ignored);
    });
}

// Out of descriptors: the connection waiting first is accepted in the
// spare's place, then started if room is coming, else closed at once so
// that it is not left waiting for room that may never come. True when one
// was taken.
asio::awaitable<bool> AcceptLoop::takeWithSpare(State& state, bool roomComing) {
    if (!state.spare || !state.spare->release()) co_return false;
    auto [ec, socket] = co_await state.listener.async_accept(state.placeNext(), asio::as_tuple(asio::use_awaitable));
    if (!ec && roomComing) {
        state.start(std::move(socket));
    } else if (!ec) {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    // Back at once when the newcomer was closed; else once a shed has made room.
    state.spare->restore();
    co_return !ec;
}

asio::awaitable<boost::system::error_code> AcceptLoop::acceptUntilFailure(std::shared_ptr<State> state,
                                                                          std::function<void()> started) {
    AcceptRetries retries;
    if (started) started();
    for (;;) {
        auto [ec, socket] =
            co_await state->listener.async_accept(state->placeNext(), asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            retries.accepted();
            state->start(std::move(socket));
            if (state->spare && !state->spare->held()) state->spare->restore();
            continue;
        }
        if (!isTemporaryAcceptError(ec)) co_return ec;
        // Other failures get a line each, spaced by their pauses.
        Shedding shedding{false, true};
        bool taken = false;
        if (state->shed && lacksDescriptors(ec)) {
            shedding = state->shed();
            taken = co_await takeWithSpare(*state, shedding.roomComing);
        }
        auto pause = retries.failed(shedding.roomComing);
        if (shedding.log && shedding.roomComing)
            logLine("http: Accept error: %v; shedding idle connections and retrying", {ec});
        else if (shedding.log)
            logLine("http: Accept error: %v; retrying in %v", {ec, pause});
        if (taken && shedding.roomComing) retries.accepted();  // it got in: the next failure is tried at once again
        if (pause.count() == 0) {
            // After the work queued here, sheds among it.
            co_await asio::post(state->listener.get_executor(), asio::use_awaitable);
            continue;
        }
        asio::steady_timer timer(state->listener.get_executor(), pause);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

} // namespace skarnveld
