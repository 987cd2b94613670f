#pragma once
// Starting a coroutine in a test client or a load client so that its
// failure is not lost: an exception that ends it comes out of the
// io_context's run() (or run_one(), poll()) on the thread that runs it,
// where the caller fails the run.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace skarnveld::testing {

inline void spawnRethrowing(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> coroutine) {
    boost::asio::co_spawn(executor, std::move(coroutine), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
}

inline void spawnRethrowing(boost::asio::io_context& io, boost::asio::awaitable<void> coroutine) {
    spawnRethrowing(io.get_executor(), std::move(coroutine));
}

} // namespace skarnveld::testing
