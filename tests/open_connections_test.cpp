#include "open_connections.hpp"

#include "platform/splice.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace skarnveld {
namespace {

TEST(MemoryReturnDue, OnlyAfterMostOfABusySpellHasClosed) {
    struct Case {
        std::size_t open, peak;
        bool due;
    };
    const Case cases[] = {
        {0, 0, false},      // nothing ever opened
        {0, 63, false},     // too few closed to be worth a walk over the heap
        {0, 64, true},
        {26, 100, false},   // 74 closed: more than a quarter of the peak still open...
        {25, 100, true},    // ...three quarters closed
        {250, 1000, true},
        {251, 1000, false},
        {1000, 1000, false},
        {5000, 10000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(memoryReturnDue(c.open, c.peak), c.due) << c.open << " open after a peak of " << c.peak;
    }
}

// Spare pipes are kept while the worker has connections, and closed with
// the last one. (On a thread of its own: pools and counts are per thread.)
TEST(OpenConnection, TheLastOneToCloseClosesTheWorkersSparePipes) {
    std::thread worker([] {
        boost::system::error_code ec;
        if (!PooledPipe::take(ec) && spliceUnsupported(ec)) return;  // no pipes on this system
        ASSERT_EQ(pipePoolCounts().spare, 1u) << ec.message();
        {
            OpenConnection first;
            {
                OpenConnection second;
            }
            EXPECT_EQ(pipePoolCounts().spare, 1u) << "one connection is still open";
        }
        EXPECT_EQ(pipePoolCounts().spare, 0u);
    });
    worker.join();
}

} // namespace
} // namespace skarnveld
