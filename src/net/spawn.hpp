#pragma once
// How the program starts a coroutine that nobody waits for: what escapes it
// is logged. A coroutine whose end is awaited (an accept loop, which reports
// its failure to the server: AcceptLoop::run) is started with co_spawn and a
// completion of its own.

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
