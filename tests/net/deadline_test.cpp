#include "net/deadline.hpp"

#include "support/loopback_pair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ReadResult {
    boost::system::error_code ec;
    std::string bytes;
};

// Starts a read of `reader` limited to `limit`; the result lands in `result`
// once the coroutine, which owns the socket, has finished.
void startLimitedRead(asio::io_context& context, tcp::socket reader, Clock::duration limit,
                      std::optional<ReadResult>& result) {
    asio::co_spawn(
        context,
        [](tcp::socket socket, Clock::time_point deadline, std::optional<ReadResult>& result) -> asio::awaitable<void> {
            std::array<char, 64> buffer;
            auto [ec, n] = co_await withDeadline<std::size_t>(
                socket.async_read_some(asio::buffer(buffer), asio::deferred), deadline);
            result = ReadResult{ec, std::string(buffer.data(), n)};
        }(std::move(reader), Clock::now() + limit, result),
        asio::detached);
}

TEST(WithDeadline, AnOperationThatCompletesInTimeKeepsItsResult) {
    asio::io_context context;
    auto [reader, writer] = testing::loopbackPair(context);
    asio::write(writer, asio::buffer(std::string("abc")));
    std::optional<ReadResult> result;
    startLimitedRead(context, std::move(reader), 5s, result);
    auto start = Clock::now();
    context.run_for(10s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ec);
    EXPECT_EQ(result->bytes, "abc");
    EXPECT_LT(Clock::now() - start, 4s);  // the timer did not hold the result back
}

TEST(WithDeadline, AtTheDeadlineTheOperationIsCancelledAndReadsTimedOut) {
    asio::io_context context;
    auto [reader, writer] = testing::loopbackPair(context);
    std::optional<ReadResult> result;
    auto start = Clock::now();
    startLimitedRead(context, std::move(reader), 30ms, result);
    context.run_for(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ec, asio::error::timed_out);
    EXPECT_GE(Clock::now() - start, 30ms);
}

// A time-out that the operation reports itself (a peer the system gave up
// on) reads timed_out as well; only the flag tells the deadline's apart.
TEST(WithDeadline, TheFlagTellsTheDeadlineFromAnOperationThatTimedOutItself) {
    struct Case {
        const char* what;
        std::optional<boost::system::error_code> completesWith;  // nothing: waits until cancelled
        boost::system::error_code result;
        bool deadlineCame;
    } cases[] = {
        {"the operation's own time-out", asio::error::timed_out, asio::error::timed_out, false},
        {"the operation done in time", boost::system::error_code{}, {}, false},
        {"the deadline", std::nullopt, asio::error::timed_out, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context context;
        auto [reader, writer] = testing::loopbackPair(context);
        std::optional<std::pair<boost::system::error_code, bool>> outcome;
        asio::co_spawn(
            context,
            [](tcp::socket& reader, std::optional<boost::system::error_code> completesWith,
               std::optional<std::pair<boost::system::error_code, bool>>& outcome) -> asio::awaitable<void> {
                bool deadlineCame = !completesWith;  // the opposite of what is due, to see it set
                auto deadline = Clock::now() + (completesWith ? 10s : 20ms);
                std::array<char, 1> buffer;
                std::tuple<boost::system::error_code> result;
                if (completesWith)
                    result = co_await withDeadline(asio::deferred.values(*completesWith), deadline, &deadlineCame);
                else
                    std::tie(std::get<0>(result), std::ignore) = co_await withDeadline<std::size_t>(
                        reader.async_read_some(asio::buffer(buffer), asio::deferred), deadline, &deadlineCame);
                outcome.emplace(std::get<0>(result), deadlineCame);
            }(reader, c.completesWith, outcome),
            asio::detached);
        context.run_for(10s);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->first, c.result);
        EXPECT_EQ(outcome->second, c.deadlineCame);
    }
}

// Both completions become ready in the same turn of the loop: the result is
// the read's bytes whole, or a time-out. The coroutine frame that owned the socket is gone before the loop returns,
// so a completion left behind would touch freed memory (sanitizer builds).
TEST(WithDeadline, ReadAndDeadlineDueInTheSameInstant) {
    int roundsDueTogether = 0;
    for (int round = 0; round < 100; ++round) {
        asio::io_context context;
        auto [reader, writer] = testing::loopbackPair(context);
        std::optional<ReadResult> result;
        auto start = Clock::now();
        startLimitedRead(context, std::move(reader), 20ms, result);
        context.poll();  // the read is waiting
        if (result) {
            // Only when the loop was held up past the deadline (a busy
            // machine) may the read have ended already, and then timed out;
            // the round has nothing else to show.
            ASSERT_EQ(result->ec, asio::error::timed_out) << "round " << round;
            ASSERT_GE(Clock::now() - start, 20ms) << "round " << round;
            continue;
        }
        ++roundsDueTogether;
        asio::write(writer, asio::buffer(std::string("xyz")));
        std::this_thread::sleep_for(30ms);
        context.run_for(10s);
        ASSERT_TRUE(result) << "round " << round;
        if (!result->ec) {
            EXPECT_EQ(result->bytes, "xyz");
        } else {
            EXPECT_EQ(result->ec, asio::error::timed_out);
        }
    }
    EXPECT_GT(roundsDueTogether, 0) << "the loop was held up past the deadline in every round";
}

} // namespace
} // namespace skarnveld
