#include "platform/thread_slot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <numeric>
#include <thread>
#include <vector>

namespace skarnveld {
namespace {

// What the objects' destructors saw of their own members: a destructor run
// on freed storage reads some other sum, or crashes.
std::atomic<long> sumsSeenAtEnd{0};
std::atomic<int> objectsEnded{0};

struct Held {
    std::vector<long> values = std::vector<long>(1000, 0);
    ~Held() {
        sumsSeenAtEnd += std::accumulate(values.begin(), values.end(), 0L);
        ++objectsEnded;
    }
};

TEST(ThreadSlot, EachThreadHasItsOwnObjectUntilItEnds) {
    static const ThreadSlot<Held> slot;
    sumsSeenAtEnd = 0;
    objectsEnded = 0;
    constexpr int threadCount = 8;
    std::vector<std::thread> threads;
    std::vector<Held*> seen(threadCount);
    // Every thread holds its object until all have theirs, so that no
    // address is reused between them.
    std::latch allHaveOne(threadCount);
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t, &seen, &allHaveOne] {
            Held& mine = slot.get();
            EXPECT_EQ(&mine, &slot.get()) << "a second use on one thread made a second object";
            for (long& value : mine.values) value = t + 1;
            seen[t] = &mine;
            allHaveOne.arrive_and_wait();
        });
    }
    for (auto& thread : threads) thread.join();

    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "two threads shared an object";
    EXPECT_EQ(objectsEnded.load(), threadCount);
    // Thread t left 1000 values of t + 1.
    EXPECT_EQ(sumsSeenAtEnd.load(), 1000L * threadCount * (threadCount + 1) / 2);
}

} // namespace
} // namespace skarnveld
