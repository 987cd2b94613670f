#include "platform/heap_pages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace skarnveld {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// (The sanitizers bring allocators of their own.)

// Bytes the heap's arenas hold from the system, free or not, all threads'.
std::size_t heapBytes() { return ::mallinfo2().arena; }

// Two bursts on several threads, like workers: each holds large buffers
// with small blocks between them that outlive them (a connection's state),
// then frees the large ones. Freeing the first burst's blocks must not make
// the second's come from the heap, where they would stay once freed.
TEST(HeapPages, LargeBlocksOfABurstGoBackToTheSystemWhenFreed) {
    mapLargeHeapBlocksApart();
    constexpr std::size_t threads = 4, perThread = 8, large = 4 << 20;
    std::size_t before = heapBytes();
    std::vector<std::vector<std::unique_ptr<char[]>>> kept(threads);
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&kept = kept[t]] {
            for (int burst = 0; burst < 2; ++burst) {
                std::vector<std::unique_ptr<char[]>> buffers;
                for (std::size_t i = 0; i < perThread; ++i) {
                    buffers.emplace_back(new char[large]);
                    std::memset(buffers.back().get(), 1, large);
                    kept.emplace_back(new char[256]);
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    std::size_t after = heapBytes();
    EXPECT_LT(after, before + large) << "the heap kept " << (after - before) / 1024
                                     << " KiB after the second burst freed " << threads * perThread * large / 1024
                                     << " KiB";
    kept.clear();
}

// A thread's arena grown by many small blocks, all freed (a listing's
// entries): its empty end goes back, which freeing small blocks never does.
TEST(HeapPages, TheEmptyEndOfAThreadsArenaGoesBack) {
    std::size_t before = 0, grown = 0, after = 0;
    std::thread worker([&] {
        std::unique_ptr<char[]> first(new char[64]);  // the arena outlives the test
        std::vector<std::unique_ptr<char[]>> small;
        before = heapBytes();
        for (int i = 0; i < 200000; ++i) small.emplace_back(new char[24]);
        grown = heapBytes();
        small.clear();
        small.shrink_to_fit();
        returnFreeHeapTopHere();
        after = heapBytes();
    });
    worker.join();
    ASSERT_GT(grown, before + (std::size_t{4} << 20)) << "the small blocks did not grow the heap";
    EXPECT_LT(after, before + (std::size_t{1} << 20))
        << "of " << (grown - before) / 1024 << " KiB grown, " << (after - before) / 1024 << " KiB stayed";
}
#endif

} // namespace
} // namespace skarnveld
