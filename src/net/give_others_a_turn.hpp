#pragma once
// Letting the rest of a worker's work run between two steps of a loop that
// calls the system directly.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skarnveld {

// Resumes the calling coroutine only after what is already queued on its
// executor has run. An operation of the event library always completes
// through the queue; a loop of direct system calls that keep succeeding
// (a splice from a socket that always has more, onto one that always has
// room) never would, and every other connection on the thread would wait
// for as long as its peers keep up.
inline boost::asio::awaitable<void> giveOthersATurn() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

} // namespace skarnveld
