#pragma once
// "This operation, at most until then": one way to put a time limit on an
// asynchronous operation in a coroutine.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <tuple>
#include <utility>

namespace skarnveld {

// Runs `operation` (an operation started with `asio::deferred`, whose
// results are an error_code followed by `Values`) until it completes or
// `deadline` passes; at the deadline it is cancelled and its error reads
// `timed_out`. Both the operation and the timer have completed when this
// returns: no handler of either is left queued, so the caller may free
// whatever the operation used as soon as it resumes. (A timer whose handler
// cancels the operation through a captured reference can still be queued
// after the operation finished, and then touches freed memory.)
// `deadlineCame`, when given, tells that timed_out from the deadline apart
// from an operation that itself failed so (a peer the system gave up on).
template <typename... Values, typename Operation>
boost::asio::awaitable<std::tuple<boost::system::error_code, Values...>> withDeadline(
    Operation operation, std::chrono::steady_clock::time_point deadline, bool* deadlineCame = nullptr) {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The group waits for both sides: the one that loses is cancelled and
    // its completion awaited before the group completes.
    auto results = co_await asio::experimental::make_parallel_group(std::move(operation),
                                                                    timer.async_wait(asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return std::apply(
        [deadlineCame](std::array<std::size_t, 2> order, boost::system::error_code ec, Values... values,
                       boost::system::error_code) {
            // An operation that completed in the same instant keeps its result.
            const bool cut = order[0] == 1 && ec == asio::error::operation_aborted;
            if (cut) ec = asio::error::timed_out;
            if (deadlineCame) *deadlineCame = cut;
            return std::tuple<boost::system::error_code, Values...>(ec, std::move(values)...);
        },
        std::move(results));
}

} // namespace skarnveld
