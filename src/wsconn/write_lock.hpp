#pragma once
// A lock with one holder for coroutines on one thread, with an optional time
// limit on the wait. Waiters are served in arrival order.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>

namespace skarnveld {

class WriteLock {
public:
    using Clock = std::chrono::steady_clock;

    // True once the lock is held; false when `deadline` came first.
    boost::asio::awaitable<bool> acquire(Clock::time_point deadline = Clock::time_point::max());
    // Hands the lock to the longest waiter, or frees it.
    void release();

    bool held() const { return held_; }

private:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
        boost::asio::steady_timer timer;
        bool granted = false;
    };
    bool held_ = false;
    std::list<Waiter*> waiters_;
};

} // namespace skarnveld
