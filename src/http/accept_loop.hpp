#pragma once
// A listener's accept loop. It owns the listener and its way to stop:
// everything it touches lives in it, so a close sent from another thread
// can arrive after the loop has ended.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace skarnveld {

// Accept failures that pass by themselves (descriptor or memory exhaustion,
// a connection gone before it was taken): retried after a pause.
bool isTemporaryAcceptError(const boost::system::error_code& ec);

// The pause after a temporary accept failure: 5 ms, doubling, at most 1 s.
// `previous` is zero after a successful accept.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

class AcceptLoop {
public:
    // The context that the next connection will live on: its socket is
    // made there, so the connection and all it creates run on that thread.
    using PlaceNext = std::function<boost::asio::io_context&()>;
    // Starts an accepted connection; called on the listener's thread.
    using Start = std::function<void(boost::asio::ip::tcp::socket)>;

    AcceptLoop(boost::asio::ip::tcp::acceptor listener, PlaceNext placeNext, Start start);

    // Accepts on the listener's own thread until the listener fails in a way
    // that is not temporary, stop() included, then calls `ended` with
    // (exception_ptr, that failure) on the handler's associated executor.
    // `started`, if given, is called on the listener's thread just before
    // the first accept.
    template <typename Ended>
    void run(Ended ended, std::function<void()> started = {}) const {
        auto executor = state_->listener.get_executor();
        boost::asio::co_spawn(executor, acceptUntilFailure(state_, std::move(started)), std::move(ended));
    }

    // Closes the listener on its own thread; callable from any thread.
    void stop() const;

private:
    struct State {
        boost::asio::ip::tcp::acceptor listener;
        PlaceNext placeNext;
        Start start;
    };
    static boost::asio::awaitable<boost::system::error_code> acceptUntilFailure(std::shared_ptr<State> state,
                                                                               std::function<void()> started);

    std::shared_ptr<State> state_;
};

} // namespace skarnveld
