#include "memory/buffer_blocks.hpp"

#include "platform/page_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace skarnveld {
namespace {

TEST(BufferBlocks, BlocksAreDistinctAndWritableThroughout) {
    // More than the system hands out at a time, so that two mappings are used.
    std::vector<std::uint8_t*> blocks;
    for (int i = 0; i < 40; ++i) {
        auto* block = static_cast<std::uint8_t*>(takeBufferBlock());
        std::memset(block, i, bufferBlockSize);
        blocks.push_back(block);
    }
    std::vector<std::uint8_t*> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_GE(sorted[i] - sorted[i - 1], std::ptrdiff_t(bufferBlockSize));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i][0], static_cast<std::uint8_t>(i));
        EXPECT_EQ(blocks[i][bufferBlockSize - 1], static_cast<std::uint8_t>(i));
    }
    for (auto* block : blocks) giveBackBufferBlock(block);
}

#if !defined(__SANITIZE_ADDRESS__)
// (With the address sanitizer the blocks are ordinary heap blocks.)
TEST(BufferBlocks, BlocksArePageAlignedAndReusedByTheirThread) {
    // On every system, also one with 16 or 64 KiB pages: discarding a
    // block's memory works on whole pages, which must be the block's alone.
    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i) {
        blocks.push_back(takeBufferBlock());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks.back()) % pageSize(), 0u) << "block " << i;
    }
    for (void* block : blocks) giveBackBufferBlock(block);
    auto* again = takeBufferBlock();
    EXPECT_EQ(again, blocks.back()) << "the block given back last is taken first";
    giveBackBufferBlock(again);
}

TEST(BufferBlocks, DiscardingSparesLeavesTheBlocksInUseAlone) {
    // Many of them neighbours in a mapping: every other one given back and
    // discarded, the others kept, written throughout.
    std::vector<std::uint8_t*> blocks;
    for (int i = 0; i < 32; ++i) blocks.push_back(static_cast<std::uint8_t*>(takeBufferBlock()));
    for (std::size_t i = 0; i < blocks.size(); ++i) std::memset(blocks[i], 0x40 + static_cast<int>(i), bufferBlockSize);
    for (std::size_t i = 0; i < blocks.size(); i += 2) giveBackBufferBlock(blocks[i]);
    discardSpareBufferBlocks();
    for (std::size_t i = 1; i < blocks.size(); i += 2) {
        const std::uint8_t expected = static_cast<std::uint8_t>(0x40 + i);
        auto* wrong = std::find_if(blocks[i], blocks[i] + bufferBlockSize, [&](std::uint8_t b) { return b != expected; });
        EXPECT_EQ(wrong, blocks[i] + bufferBlockSize) << "block " << i << " changed at byte " << (wrong - blocks[i]);
        giveBackBufferBlock(blocks[i]);
    }
}

TEST(BufferBlocks, DiscardedBlocksStayUsable) {
    auto* block = static_cast<std::uint8_t*>(takeBufferBlock());
    std::memset(block, 0x5a, bufferBlockSize);
    giveBackBufferBlock(block);
    discardSpareBufferBlocks();
    // The discarded block is among the spares: take them until it comes.
    std::vector<std::uint8_t*> taken;
    for (int i = 0; i < 1000 && (taken.empty() || taken.back() != block); ++i)
        taken.push_back(static_cast<std::uint8_t*>(takeBufferBlock()));
    ASSERT_EQ(taken.back(), block);
    std::memset(block, 0xa5, bufferBlockSize);
    EXPECT_EQ(block[0], 0xa5);
    EXPECT_EQ(block[bufferBlockSize - 1], 0xa5);
    for (auto* spare : taken) giveBackBufferBlock(spare);
}

// Blocks come back after a burst well after the heap was last trimmed:
// only a bounded number keep their memory.
TEST(BufferBlocks, OnlySoManySpareBlocksKeepTheirMemory) {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 3 * maxTouchedSpareBlocks; ++i) blocks.push_back(takeBufferBlock());
    for (void* block : blocks) {
        std::memset(block, 1, 64);
        giveBackBufferBlock(block);
        EXPECT_LT(spareBufferBlocks().touched, maxTouchedSpareBlocks);
    }
    auto spares = spareBufferBlocks();
    EXPECT_GE(spares.touched + spares.discarded, blocks.size());
    discardSpareBufferBlocks();
    EXPECT_EQ(spareBufferBlocks().touched, 0u);
}
#endif

} // namespace
} // namespace skarnveld
