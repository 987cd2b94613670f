#pragma once
// A listener's accept loop. It owns the listener and its way to stop:
// everything it touches lives in it, so a close sent from another thread
// can arrive after the loop has ended.
//
// Out of descriptors, a loop that can shed idle connections asks for that
// and tries again at once, and it holds a spare descriptor, so that even
// at the limit the connection waiting first is taken off the queue: the
// spare is closed, the connection accepted in its place and kept if room
// is coming, else closed at once rather than left waiting; then the spare
// is opened again once there is room for it.

#include "platform/descriptor_limit.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace skarnveld {

// Accept failures that pass by themselves (descriptor or memory exhaustion,
// a connection gone before it was taken): retried after a pause.
bool isTemporaryAcceptError(const boost::system::error_code& ec);

// Accept failures that mean no descriptor is left, in the process or in
// the system.
bool lacksDescriptors(const boost::system::error_code& ec);

// The pause after a temporary accept failure: 5 ms, doubling, at most 1 s.
// `previous` is zero after a successful accept.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// How long the loop pauses after each temporary failure.
class AcceptRetries {
public:
    // `shedding`: it failed for lack of descriptors, and idle connections
    // are being shed to make room. Then it tries again at once (zero: once
    // the work queued on its thread has run), and a millisecond apart while
    // that fails too: the sheds may be queued on other threads. Otherwise
    // it pauses nextAcceptDelay.
    std::chrono::milliseconds failed(bool shedding);
    void accepted();

private:
    std::chrono::milliseconds delay_{0};
    int shortStreak_ = 0;  // failures in a row while shedding
};

// Lines about a shortage that lasts, spaced as the back-off spaces its
// pauses: the first at once, the next 5 ms later, then doubling to 1 s
// apart; a shortage not seen for a second starts afresh. One for all the
// loops of a server, so that out of descriptors they write one line
// between them, not one each; callable from any thread.
class SpacedLines {
public:
    using Clock = std::chrono::steady_clock;
    // Whether a line is due for the shortage seen `now`.
    bool due(Clock::time_point now);

private:
    std::mutex mutex_;
    std::chrono::milliseconds spacing_{0};
    std::optional<Clock::time_point> lastLine_;
    std::optional<Clock::time_point> lastSeen_;
};

class AcceptLoop {
public:
    // The context that the next connection will live on: its socket is
    // made there, so the connection and all it creates run on that thread.
    using PlaceNext = std::function<boost::asio::io_context&()>;
    // Starts an accepted connection; called on the listener's thread.
    using Start = std::function<void(boost::asio::ip::tcp::socket)>;
    // Called on the listener's thread when an accept failed for lack of
    // descriptors: sheds what may be shed.
    struct Shedding {
        bool roomComing = false;  // someone is being shed
        bool log = false;         // this failure gets its line
    };
    using ShedForNewcomer = std::function<Shedding()>;

    // Without `shed`, a loop out of descriptors only pauses and tries again,
    // and holds no spare.
    AcceptLoop(boost::asio::ip::tcp::acceptor listener, PlaceNext placeNext, Start start,
               ShedForNewcomer shed = {});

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
        ShedForNewcomer shed;
        std::unique_ptr<SpareDescriptor> spare;  // with `shed` only
    };
    static boost::asio::awaitable<boost::system::error_code> acceptUntilFailure(std::shared_ptr<State> state,
                                                                               std::function<void()> started);
    static boost::asio::awaitable<bool> takeWithSpare(State& state, bool roomComing);

    std::shared_ptr<State> state_;
};

} // namespace skarnveld
