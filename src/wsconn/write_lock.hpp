#pragma once
// A lock with one holder for coroutines on one thread, with an optional time
// limit on the wait. Waiters are served in arrival order.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>
#include <utility>

namespace skarnveld {

class WriteLock {
public:
    using Clock = std::chrono::steady_clock;

    // Holds the lock until it is destroyed or released; empty when the wait
    // ended without the lock.
    class [[nodiscard]] Holder {
    public:
        Holder() = default;
        Holder(Holder&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Holder& operator=(Holder&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        ~Holder() { release(); }

        explicit operator bool() const { return lock_ != nullptr; }
        // Hands the lock to the longest waiter, or frees it.
        void release() {
            if (auto* lock = std::exchange(lock_, nullptr)) lock->handOver();
        }

    private:
        friend class WriteLock;
        explicit Holder(WriteLock* lock) : lock_(lock) {}
        WriteLock* lock_ = nullptr;
    };

    // The lock, once held; an empty holder when `deadline` came first.
    boost::asio::awaitable<Holder> acquire(Clock::time_point deadline = Clock::time_point::max());

    bool held() const { return held_; }

private:
    void handOver();

    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
        boost::asio::steady_timer timer;
        bool granted = false;
    };
    bool held_ = false;
    std::list<Waiter*> waiters_;
};

} // namespace skarnveld
