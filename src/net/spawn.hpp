#pragma once
// The one way the program starts a coroutine.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>

namespace skarnveld {

// The completion of every spawned coroutine: an exception that escapes it
// ends that coroutine alone and is logged as "<layer>: internal error: <what>".
struct LogEscapedException {
    const char* layer;  // "http", "relay": a literal, it outlives the coroutine
    void operator()(std::exception_ptr failure) const;
};

// Starts `coroutine` on `executor`, detached from the caller.
template <typename Executor>
void spawn(const Executor& executor, boost::asio::awaitable<void> coroutine, const char* layer) {
    boost::asio::co_spawn(executor, std::move(coroutine), LogEscapedException{layer});
}

} // namespace skarnveld
