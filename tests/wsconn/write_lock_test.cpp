/*
 * Checks a coroutine lock whose acquire gives a Holder that tests false when the wait ended
 * without the lock. It all runs on one thread: a spawned coroutine moves only while the test
 * drives its io_context, through settle, runUntil or a direct poll. Most tests keep the first
 * Holder in a variable outside its coroutine, so that the lock stays held after that coroutine
 * ends. They then let waiters queue up, end some of the waits, and look at whether release hands
 * the lock on or frees it.
 */
#include "wsconn/write_lock.hpp"

#include <gtest/gtest.h>

#include "support/test_bytes.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace skarnveld {
namespace {
using testing::failOnException;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = WriteLock::Clock;

// Runs `context` until `done` holds or the time is up.
bool runUntil(asio::io_context& context, const std::function<bool()>& done,
              std::chrono::milliseconds limit = 3s) {
    auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) {
        // A context that runs out of work stops, and a stopped one runs nothing until it is
        // restarted.
        if (context.stopped()) context.restart();
        // The short slice bounds how long the loop can sleep before it looks at `done` and the
        // clock again.
        context.run_one_for(10ms);
    }
    return done();
}

// Lets every coroutine that is ready run, without waiting for timers.
void settle(asio::io_context& context) {
    // An earlier poll that ran out of work left the context stopped, and poll would then return at
    // once. Call this from the test body, not from a handler: restart must not overlap a running
    // poll.
    context.restart();
    context.poll();
}

// Posting puts the rest of the calling coroutine behind the handlers that are already queued, so
// those run first.
asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(WriteLock, UncontendedAcquireIsImmediate) {
    asio::io_context context;
    WriteLock lock;
    WriteLock::Holder held;
    int got = 0;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            {
                auto first = co_await lock.acquire();
                EXPECT_TRUE(first);
                ++got;
            }  // the holder going releases the lock
            auto deadline = Clock::now() + 1h;
            held = co_await lock.acquire(deadline);
            EXPECT_TRUE(held);
            ++got;
        },
        failOnException);
    // settle does not wait for timers, so a count of 2 afterwards shows that neither acquire had
    // to wait, the one with a deadline included.
    settle(context);
    EXPECT_EQ(got, 2);
    EXPECT_TRUE(lock.held());
    held.release();
    EXPECT_FALSE(lock.held());
}

TEST(WriteLock, WaitersGetTheLockInArrivalOrderOneAtATime) {
    asio::io_context context;
    WriteLock lock;
    std::vector<std::string> order;
    int inside = 0;
    int mostInside = 0;
    // The coroutines reach the captures through this lambda object, so it has to outlive them; a
    // temporary lambda would be gone at the first resume. `name` is taken by value and lives in
    // the coroutine's own frame.
    auto worker = [&](std::string name, bool timed) -> asio::awaitable<void> {
        // The 10 s lie well beyond the 3 s that runUntil allows, so the timed worker does not
        // expire in a passing run.
        auto deadline = timed ? Clock::now() + 10s : Clock::time_point::max();
        auto held = co_await lock.acquire(deadline);
        EXPECT_TRUE(held) << name;
        ++inside;
        mostInside = std::max(mostInside, inside);
        order.push_back(name);
        co_await yield();  // give the others a chance to barge in
        // `held` is still alive here and releases the lock when the coroutine ends, so the count
        // drops before the next worker can enter. An overlap would push mostInside to 2.
        --inside;
    };
    WriteLock::Holder first;
    bool holding = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            first = co_await lock.acquire();
            holding = true;
        },
        failOnException);
    settle(context);
    ASSERT_TRUE(holding);
    asio::co_spawn(context, worker("a", false), failOnException);
    asio::co_spawn(context, worker("b", true), failOnException);
    asio::co_spawn(context, worker("c", false), failOnException);
    // Runs all three up to their acquire, which fixes the queue as a, b, c before the release.
    settle(context);
    EXPECT_TRUE(order.empty());

    // The lock passes straight to "a": it stays held in between, so a
    // newcomer queues behind the others instead of taking it.
    first.release();
    EXPECT_TRUE(lock.held());
    asio::co_spawn(context, worker("d", false), failOnException);
    // The fourth name is recorded while "d" is still inside, so the size alone would end the wait
    // too early for the checks below.
    ASSERT_TRUE(runUntil(context, [&] { return order.size() == 4 && !lock.held(); }));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(mostInside, 1);
}

TEST(WriteLock, ExpiredWaitReturnsNoHolderAndLeavesTheQueue) {
    asio::io_context context;
    WriteLock lock;
    std::vector<std::string> events;
    WriteLock::Holder first, late;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { first = co_await lock.acquire(); }, failOnException);
    settle(context);
    ASSERT_TRUE(lock.held());

    // Read before the coroutine computes its deadline, so the deadline is at least 50ms after
    // `started` and a shorter `waited` would mean giving up early.
    auto started = Clock::now();
    std::chrono::steady_clock::duration waited{};
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto deadline = Clock::now() + 50ms;
            auto got = co_await lock.acquire(deadline);
            waited = Clock::now() - started;
            events.push_back(got ? "timed got it" : "timed gave up");
        },
        failOnException);
    ASSERT_TRUE(runUntil(context, [&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<std::string>{"timed gave up"});
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 3s);
    EXPECT_TRUE(lock.held());  // still the first holder's

    // The next waiter gets it, not the one that gave up.
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            late = co_await lock.acquire();
            events.push_back(late ? "late got it" : "late refused");
        },
        failOnException);
    // The new waiter has to be in the queue before the release, or the lock would simply become
    // free.
    settle(context);
    first.release();
    ASSERT_TRUE(runUntil(context, [&] { return events.size() == 2; }));
    EXPECT_EQ(events.back(), "late got it");
    EXPECT_TRUE(lock.held());

    // With nobody waiting, a release frees it.
    late.release();
    EXPECT_FALSE(lock.held());
}

TEST(WriteLock, DeadlineAlreadyPassedWhileHeldFailsAtOnce) {
    asio::io_context context;
    WriteLock lock;
    std::vector<bool> results;
    WriteLock::Holder first;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            first = co_await lock.acquire();
            auto past = Clock::now() - 1ms;
            // This coroutine already holds the lock, so nobody could release it during a wait; the
            // refusal has to come from the deadline.
            auto got = co_await lock.acquire(past);
            results.push_back(static_cast<bool>(got));
        },
        failOnException);
    settle(context);
    EXPECT_EQ(results, std::vector<bool>{false});
    first.release();
    EXPECT_FALSE(lock.held());
}

TEST(WriteLock, CancelledWaiterLeavesTheQueue) {
    asio::io_context context;
    WriteLock lock;
    WriteLock::Holder first;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { first = co_await lock.acquire(); }, failOnException);
    settle(context);

    asio::cancellation_signal cancel;
    // Set by the body and by the completion handler, so the wait below also ends if the coroutine
    // finishes with an exception.
    bool finished = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto got = co_await lock.acquire();
            EXPECT_FALSE(got);
            finished = true;
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
    // The waiter must be suspended inside acquire before the signal is emitted, since emit reaches
    // only what is connected to the slot at that moment.
    settle(context);
    EXPECT_FALSE(finished);
    // Terminal is the cancellation type that a coroutine started by co_spawn accepts by default.
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(runUntil(context, [&] { return finished; }));

    // Had the cancelled waiter stayed queued, this would pass the lock to it and held() would
    // remain true.
    first.release();
    EXPECT_FALSE(lock.held());
}

TEST(WriteLock, WaiterDestroyedWhileWaitingLeavesTheQueue) {
    asio::io_context context;
    WriteLock lock;
    WriteLock::Holder first;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { first = co_await lock.acquire(); }, failOnException);
    settle(context);

    // The waiter lives on an io_context of its own (on this same thread);
    // destroying that context destroys the suspended coroutine.
    auto doomed = std::make_unique<asio::io_context>();
    bool resumed = false;
    asio::co_spawn(
        *doomed,
        [&]() -> asio::awaitable<void> {
            auto held = co_await lock.acquire();
            resumed = true;
        },
        asio::detached);
    // Brings the waiter to its suspension in acquire; without this it would never have joined the
    // queue.
    doomed->poll();
    // Destroying the frame runs the destructors of what is alive in it but not the rest of the
    // body, so `resumed` stays false.
    doomed.reset();
    EXPECT_FALSE(resumed);

    // A release now frees the lock instead of handing it to the dead waiter,
    // and the lock goes on working.
    first.release();
    EXPECT_FALSE(lock.held());
    bool again = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto got = co_await lock.acquire();
            again = static_cast<bool>(got);
        },
        failOnException);
    settle(context);
    EXPECT_TRUE(again);
}

} // namespace
} // namespace skarnveld
