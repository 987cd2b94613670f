#include "wsconn/write_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skarnveld {
namespace asio = boost::asio;

asio::awaitable<WriteLock::Holder> WriteLock::acquire(Clock::time_point deadline) {
    if (!held_) {
        held_ = true;
        co_return Holder(this);
    }
    if (deadline <= Clock::now()) co_return Holder();
    Waiter waiter(co_await asio::this_coro::executor);
    waiter.timer.expires_at(deadline);
    auto place = waiters_.insert(waiters_.end(), &waiter);
    // Leaves the queue however the wait ends, also when the coroutine is
    // destroyed while suspended.
    struct Dequeue {
        std::list<Waiter*>& waiters;
        std::list<Waiter*>::iterator place;
        const bool& granted;
        ~Dequeue() {
            if (!granted) waiters.erase(place);
        }
    } dequeue{waiters_, place, waiter.granted};
    // Wakes when handOver() hands the lock over (it cancels the timer), when
    // the deadline passes, or when the wait is cancelled from outside.
    co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return waiter.granted ? Holder(this) : Holder();
}

void WriteLock::handOver() {
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // the lock passes on without being freed
    next->timer.cancel();
}

} // namespace skarnveld
