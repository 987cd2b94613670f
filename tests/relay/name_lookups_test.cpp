// The lookup pool in-process, with a stand-in for the system resolver that
// answers only when the test lets it: which lookups share a call, how many
// run at once, and what a waiter that gives up gets.

#include "relay/name_lookups.hpp"

#include "support/run_context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Answers a name with 192.0.2.<number of calls so far> once the test opens
// its gate, and records every call and how many ran at once.
class GatedResolver {
public:
    ResolveName function() {
        return [this](const std::string& host, std::vector<tcp::endpoint>& endpoints) {
            std::unique_lock lock(mutex_);
            calls_.push_back(host);
            int number = static_cast<int>(calls_.size());
            mostAtOnce_ = std::max(mostAtOnce_, ++running_);
            changed_.notify_all();
            // Bounded: a gate left shut fails the lookup after a while.
            bool opened = changed_.wait_for(lock, 20s, [&] { return open_.count(host) > 0; });
            --running_;
            if (!opened) return boost::system::error_code(asio::error::timed_out);
            endpoints.emplace_back(asio::ip::make_address("192.0.2." + std::to_string(number)), 0);
            return boost::system::error_code();
        };
    }
    void open(const std::string& host) {
        std::lock_guard lock(mutex_);
        open_[host] = true;
        changed_.notify_all();
    }
    // Waits until `count` calls have started; whether they did within 10 s.
    bool waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return calls_.size() >= count; });
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int mostAtOnce() {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, bool> open_;
    std::vector<std::string> calls_;
    int running_ = 0;
    int mostAtOnce_ = 0;
};

// Starts a lookup on `context`; its result lands in the returned slot.
std::shared_ptr<std::optional<LookupResult>> startLookup(asio::io_context& context, LookupPool& pool,
                                                        std::string host, std::uint16_t port,
                                                        Clock::duration limit = 20s) {
    auto slot = std::make_shared<std::optional<LookupResult>>();
    asio::co_spawn(
        context,
        [](LookupPool& pool, std::string host, std::uint16_t port, Clock::time_point deadline,
           std::shared_ptr<std::optional<LookupResult>> slot) -> asio::awaitable<void> {
            *slot = co_await pool.lookUp(std::move(host), port, deadline);
        }(pool, std::move(host), port, Clock::now() + limit, slot),
        asio::detached);
    return slot;
}

using testing::runReady;
void runUntilFilled(asio::io_context& context,
                    const std::vector<std::shared_ptr<std::optional<LookupResult>>>& slots) {
    testing::runUntilFilled(context, slots);
}

TEST(LookupPool, LookupsOfOneNameAtOneTimeShareOneCallAndEachGetsItsPort) {
    GatedResolver resolver;
    LookupPool pool(resolver.function(), 4, 1s);
    asio::io_context context;
    auto first = startLookup(context, pool, "game.example", 7000);
    runReady(context);
    ASSERT_TRUE(resolver.waitForCalls(1));
    auto second = startLookup(context, pool, "GAME.example", 7001);  // the same name in other letters
    runReady(context);
    resolver.open("game.example");
    runUntilFilled(context, {first, second});
    ASSERT_TRUE(*first && *second);
    EXPECT_EQ(resolver.calls(), std::vector<std::string>{"game.example"});
    for (auto& [slot, port] : {std::pair{first, 7000}, std::pair{second, 7001}}) {
        SCOPED_TRACE(port);
        EXPECT_TRUE((*slot)->done);
        EXPECT_FALSE((*slot)->error);
        ASSERT_EQ((*slot)->endpoints.size(), 1u);
        EXPECT_EQ((*slot)->endpoints[0], tcp::endpoint(asio::ip::make_address("192.0.2.1"), port));
    }
    // Once answered, the next lookup of the name asks again.
    auto later = startLookup(context, pool, "game.example", 7000);
    runUntilFilled(context, {later});
    EXPECT_EQ(resolver.calls().size(), 2u);
}

TEST(LookupPool, NoMoreThanItsThreadsRunAtOnceAndTheRestWaitTheirTurn) {
    GatedResolver resolver;
    LookupPool pool(resolver.function(), 2, 1s);
    asio::io_context context;
    std::vector<std::shared_ptr<std::optional<LookupResult>>> slots;
    for (const char* host : {"a.example", "b.example", "c.example"}) slots.push_back(startLookup(context, pool, host, 1));
    runReady(context);
    ASSERT_TRUE(resolver.waitForCalls(2));
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_EQ(resolver.calls().size(), 2u) << "a third lookup ran beside two that were unanswered";
    resolver.open("a.example");
    ASSERT_TRUE(resolver.waitForCalls(3)) << "the waiting lookup did not start when a thread was free";
    resolver.open("b.example");
    resolver.open("c.example");
    runUntilFilled(context, slots);
    for (auto& slot : slots) ASSERT_TRUE(*slot && (*slot)->done && !(*slot)->error);
    EXPECT_EQ(resolver.mostAtOnce(), 2);
}

TEST(LookupPool, ALookupWhoseDeadlinePassesWhileQueuedNeverStarts) {
    GatedResolver resolver;
    LookupPool pool(resolver.function(), 1, 1s);
    asio::io_context context;
    auto blocking = startLookup(context, pool, "slow.example", 1);
    runReady(context);
    ASSERT_TRUE(resolver.waitForCalls(1));
    auto queued = startLookup(context, pool, "queued.example", 1, 100ms);
    runUntilFilled(context, {queued});
    ASSERT_TRUE(*queued);
    EXPECT_FALSE((*queued)->done) << "the deadline came first, and the result must say so";
    resolver.open("slow.example");
    resolver.open("queued.example");
    runUntilFilled(context, {blocking});
    // The next lookup proves the pool thread has moved on past the queue.
    auto after = startLookup(context, pool, "after.example", 1);
    resolver.open("after.example");
    runUntilFilled(context, {after});
    EXPECT_EQ(resolver.calls(), (std::vector<std::string>{"slow.example", "after.example"}));
}

TEST(LookupPool, AResultThatComesAfterItsWaiterGaveUpGoesOnlyToTheWaitersStillThere) {
    GatedResolver resolver;
    LookupPool pool(resolver.function(), 2, 1s);
    asio::io_context context;
    auto givenUp = startLookup(context, pool, "late.example", 1, 100ms);
    runReady(context);
    ASSERT_TRUE(resolver.waitForCalls(1));
    runUntilFilled(context, {givenUp});
    ASSERT_TRUE(*givenUp);
    EXPECT_FALSE((*givenUp)->done);
    // The system is still at it: a new waiter joins that lookup.
    auto again = startLookup(context, pool, "late.example", 2);
    runReady(context);
    resolver.open("late.example");
    runUntilFilled(context, {again});
    context.restart();
    context.run_for(50ms);  // the answer for the waiter that left runs too
    ASSERT_TRUE(*again);
    EXPECT_TRUE((*again)->done);
    ASSERT_EQ((*again)->endpoints.size(), 1u);
    EXPECT_EQ((*again)->endpoints[0], tcp::endpoint(asio::ip::make_address("192.0.2.1"), 2));
    EXPECT_FALSE((*givenUp)->done) << "the waiter that gave up was handed a result after all";
    EXPECT_EQ(resolver.calls().size(), 1u);
}

} // namespace
} // namespace skarnveld
