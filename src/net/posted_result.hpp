#pragma once
// A result that another thread hands to a waiting coroutine. The coroutine
// waits on a timer of its own executor and the result is posted there, so
// only the waiter's thread ever touches the wait; a work guard keeps the
// waiter's context busy until the result is in, so that context must
// outlive whoever is to post it.

#include "net/as_tuple.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace skarnveld {

template <typename Result>
class PostedResult {
public:
    // Made on the waiter's executor, which one thread runs; copies share
    // the one wait.
    explicit PostedResult(const boost::asio::any_io_executor& executor)
        : state_(std::make_shared<State>(executor)) {}

    // From any thread, once for the wait. This object's hold on the wait
    // moves into the handler, so the wait (its timer above all) is never
    // freed on the posting thread, even when the handler has run and the
    // waiter has gone before this returns.
    void post(Result result) && {
        const boost::asio::any_io_executor executor = state_->executor;
        boost::asio::post(executor, [state = std::move(state_), result = std::move(result)]() mutable {
            state->result = std::move(result);
            state->signal.cancel();
            state->work.reset();
        });
    }

    // The coroutines hold the wait themselves: this object may go first.
    // On the waiter's executor: the result, or nothing if `deadline` came
    // first (a result that comes later is dropped there).
    boost::asio::awaitable<std::optional<Result>> wait(std::chrono::steady_clock::time_point deadline) const {
        return waitFor(state_, deadline);
    }

    // The result, however long it takes.
    boost::asio::awaitable<Result> get() const { return getFrom(state_); }

private:
    struct State {
        explicit State(const boost::asio::any_io_executor& executor)
            : executor(executor), signal(executor), work(boost::asio::make_work_guard(executor)) {}
        const boost::asio::any_io_executor executor;  // read by the posting thread, never changed
        boost::asio::steady_timer signal;              // cancelled when the result is in
        boost::asio::executor_work_guard<boost::asio::any_io_executor> work;
        std::optional<Result> result;
    };

    static boost::asio::awaitable<std::optional<Result>> waitFor(std::shared_ptr<State> state,
                                                                 std::chrono::steady_clock::time_point deadline) {
        // The result's handler runs on this thread, so it is either in
        // already or comes while the timer is awaited.
        if (!state->result) {
            state->signal.expires_at(deadline);
            co_await state->signal.async_wait(asTuple);
        }
        co_return std::move(state->result);
    }

    static boost::asio::awaitable<Result> getFrom(std::shared_ptr<State> state) {
        auto result = co_await waitFor(std::move(state), std::chrono::steady_clock::time_point::max());
        co_return std::move(*result);  // a timer that never expires ends only by the result's cancel
    }

    std::shared_ptr<State> state_;
};

} // namespace skarnveld
