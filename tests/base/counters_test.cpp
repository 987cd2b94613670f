#include "base/counters.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace skarnveld {
namespace {

// Counts made on threads that have ended are all still in the sum, also
// once later threads have taken their blocks over: many short
// threads in turn leave the sum exact.
TEST(Counters, ThreadsThatEndKeepTheirCountsInTheSum) {
    const auto before = countsNow();
    constexpr int threads = 200;
    constexpr int eachCounts = 1000;
    for (int round = 0; round < threads / 8; ++round) {
        std::vector<std::thread> running;
        for (int i = 0; i < 8; ++i)
            running.emplace_back([] {
                for (int n = 0; n < eachCounts; ++n) countUp(Counter::bytesToBrowser, 3);
                countUp(Counter::dialRefused);
            });
        for (auto& thread : running) thread.join();
    }
    const auto after = countsNow();
    EXPECT_EQ(after[Counter::bytesToBrowser] - before[Counter::bytesToBrowser],
              std::uint64_t{3} * eachCounts * threads);
    EXPECT_EQ(after[Counter::dialRefused] - before[Counter::dialRefused], std::uint64_t{threads});
    EXPECT_EQ(after[Counter::dialTimedOut], before[Counter::dialTimedOut]);
}

TEST(Counters, ReadWhileOthersCountNeverGoesBackOrPastTheTotal) {
    const auto start = countsNow()[Counter::requestsAnswered];
    constexpr std::uint64_t total = 4 * 50000;
    std::vector<std::thread> counting;
    for (int i = 0; i < 4; ++i)
        counting.emplace_back([] {
            for (int n = 0; n < 50000; ++n) countUp(Counter::requestsAnswered);
        });
    std::uint64_t last = 0;
    for (int look = 0; look < 2000; ++look) {
        const auto seen = countsNow()[Counter::requestsAnswered] - start;
        EXPECT_GE(seen, last);
        EXPECT_LE(seen, total);
        last = seen;
    }
    for (auto& thread : counting) thread.join();
    EXPECT_EQ(countsNow()[Counter::requestsAnswered] - start, total);
}

TEST(Counters, OpenBridgesAndTheirPeak) {
    const auto before = bridgesOpen();
    {
        OpenBridge a, b, c;
        EXPECT_EQ(bridgesOpen().now, before.now + 3);
    }
    OpenBridge d;
    const auto now = bridgesOpen();
    EXPECT_EQ(now.now, before.now + 1);
    EXPECT_GE(now.peak, before.now + 3);
}

} // namespace
} // namespace skarnveld
