// The lookup pool in-process, with a stand-in for the system resolver that
// answers only when the test lets it: which lookups share a call, when a
// queued one never starts, and what a waiter that gives up gets. How many
// run at once is the pool's own (tests/net/blocking_work_pool_test.cpp).

#include "relay/name_lookups.hpp"

#include "support/gated_calls.hpp"
#include "support/run_context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::GatedCalls;

// Answers a name with 192.0.2.<its call's number> once the test opens the
// name's gate.
ResolveName gatedResolver(std::shared_ptr<GatedCalls> gates) {
    return [gates](const std::string& host, std::vector<tcp::endpoint>& endpoints) {
        auto passage = gates->pass(host);
        if (!passage.opened) return boost::system::error_code(asio::error::timed_out);
        endpoints.emplace_back(asio::ip::make_address("192.0.2." + std::to_string(passage.number)), 0);
        return boost::system::error_code();
    };
}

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
    auto gates = std::make_shared<GatedCalls>();
    LookupPool pool(gatedResolver(gates), 4, 1s);
    asio::io_context context;
    auto first = startLookup(context, pool, "game.example", 7000);
    runReady(context);
    ASSERT_TRUE(gates->waitForStarts(1));
    auto second = startLookup(context, pool, "GAME.example", 7001);  // the same name in other letters
    runReady(context);
    gates->open("game.example");
    runUntilFilled(context, {first, second});
    ASSERT_TRUE(*first && *second);
    EXPECT_EQ(gates->started(), std::vector<std::string>{"game.example"});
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
    EXPECT_EQ(gates->started().size(), 2u);
}

TEST(LookupPool, ALookupWhoseDeadlinePassesWhileQueuedNeverStarts) {
    auto gates = std::make_shared<GatedCalls>();
    LookupPool pool(gatedResolver(gates), 1, 1s);
    asio::io_context context;
    auto blocking = startLookup(context, pool, "slow.example", 1);
    runReady(context);
    ASSERT_TRUE(gates->waitForStarts(1));
    auto queued = startLookup(context, pool, "queued.example", 1, 100ms);
    runUntilFilled(context, {queued});
    ASSERT_TRUE(*queued);
    EXPECT_FALSE((*queued)->done) << "the deadline came first, and the result must say so";
    gates->open("slow.example");
    gates->open("queued.example");
    runUntilFilled(context, {blocking});
    // The next lookup proves the pool thread has moved on past the queue.
    auto after = startLookup(context, pool, "after.example", 1);
    gates->open("after.example");
    runUntilFilled(context, {after});
    EXPECT_EQ(gates->started(), (std::vector<std::string>{"slow.example", "after.example"}));
}

TEST(LookupPool, AResultThatComesAfterItsWaiterGaveUpGoesOnlyToTheWaitersStillThere) {
    auto gates = std::make_shared<GatedCalls>();
    LookupPool pool(gatedResolver(gates), 2, 1s);
    asio::io_context context;
    auto givenUp = startLookup(context, pool, "late.example", 1, 100ms);
    runReady(context);
    ASSERT_TRUE(gates->waitForStarts(1));
    runUntilFilled(context, {givenUp});
    ASSERT_TRUE(*givenUp);
    EXPECT_FALSE((*givenUp)->done);
    // The system is still at it: a new waiter joins that lookup.
    auto again = startLookup(context, pool, "late.example", 2);
    runReady(context);
    gates->open("late.example");
    runUntilFilled(context, {again});
    context.restart();
    context.run_for(50ms);  // the answer for the waiter that left runs too
    ASSERT_TRUE(*again);
    EXPECT_TRUE((*again)->done);
    ASSERT_EQ((*again)->endpoints.size(), 1u);
    EXPECT_EQ((*again)->endpoints[0], tcp::endpoint(asio::ip::make_address("192.0.2.1"), 2));
    EXPECT_FALSE((*givenUp)->done) << "the waiter that gave up was handed a result after all";
    EXPECT_EQ(gates->started().size(), 1u);
}

} // namespace
} // namespace skarnveld
