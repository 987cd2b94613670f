#include "memory/open_connections.hpp"

#include "memory/buffer_blocks.hpp"
#include "platform/splice.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace skarnveld {
namespace {

TEST(MemoryReturnDue, OnlyAfterMostOfABusySpellHasClosed) {
    struct Case {
        std::size_t open, peak;
        bool due;
    };
    const Case cases[] = {
        {0, 0, false},      // nothing ever opened
        {0, 1, true},       // nothing open any more: whatever a burst left goes back
        {0, 63, true},
        {1, 64, false},     // one still open: too few closed to be worth a walk over the heap
        {1, 65, true},
        {26, 100, false},   // 74 closed: more than a quarter of the peak still open...
        {25, 100, true},    // ...three quarters closed
        {250, 1000, true},
        {251, 1000, false},
        {1000, 1000, false},
        {5000, 10000, false},
        {7, 5, false},      // opened on another thread after the peak was read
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

#if !defined(__SANITIZE_ADDRESS__)
// (With the address sanitizer the blocks are ordinary heap blocks.)
// A few connections on a worker, far fewer than a walk over the heap asks
// for: once the last has closed, the blocks they used hold no memory.
TEST(OpenConnection, TheLastOneToCloseGivesBackTheMemoryOfTheWorkersSpareBlocks) {
    std::thread worker([] {
        {
            OpenConnection a, b, c;
            std::vector<void*> used;
            for (int i = 0; i < 6; ++i) {
                used.push_back(takeBufferBlock());
                static_cast<char*>(used.back())[0] = 1;
            }
            for (void* block : used) giveBackBufferBlock(block);
            ASSERT_EQ(spareBufferBlocks().touched, 6u);
        }
        EXPECT_EQ(spareBufferBlocks().touched, 0u);
        EXPECT_GE(spareBufferBlocks().discarded, 6u);
    });
    worker.join();
}

// On a worker running its context, the same happens a moment after the
// last connection has closed.
TEST(OpenConnection, OnAWorkerTheSpareBlocksMemoryGoesBackSoonAfterTheLastOneCloses) {
    boost::asio::io_context context;
    auto guard = boost::asio::make_work_guard(context);
    auto touched = std::make_shared<std::atomic<std::size_t>>(~std::size_t{0});
    std::thread worker([&context] {
        returnMemoryWhenIdleOn(context);
        context.run_for(std::chrono::seconds(30));
    });
    boost::asio::post(context, [] {
        OpenConnection a, b;
        void* block = takeBufferBlock();
        static_cast<char*>(block)[0] = 1;
        giveBackBufferBlock(block);
    });
    for (int i = 0; i < 1000 && *touched != 0; ++i) {
        boost::asio::post(context, [touched] { *touched = spareBufferBlocks().touched; });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    guard.reset();
    context.stop();
    worker.join();
    EXPECT_EQ(*touched, 0u) << "the spare block still holds memory";
}
#endif

} // namespace
} // namespace skarnveld
