#pragma once
// The bridges' large buffers: blocks of whole pages, kept by each thread for
// reuse. A block shares no page with anything else, so the pages of a buffer
// that are never written cost no memory, and an idle bridge holds only the
// pages its messages touched. Blocks go back to the calling thread's spares;
// discardSpareBufferBlocks() hands their memory back to the system.

#include <cstddef>
#include <cstdint>

namespace skarnveld {

// 64 KiB for a buffer, and a (4 KiB) page for what shares the start of its
// block.
inline constexpr std::size_t bufferBlockSize = 68 * 1024;

// A block of bufferBlockSize bytes, page-aligned and alone on its pages
// whatever the page size, contents undefined.
// Throws std::bad_alloc when the system has no memory for it.
void* takeBufferBlock();
// Returns a block from takeBufferBlock() (from any thread).
void giveBackBufferBlock(void* block);
// Gives the memory of the calling thread's spare blocks back to the system.
void discardSpareBufferBlocks();

// A thread keeps at most this many spare blocks whose pages may hold
// memory; past that, the half given back longest ago return theirs.
inline constexpr std::size_t maxTouchedSpareBlocks = 128;

// The calling thread's spare blocks: those whose pages may hold memory,
// and those that gave it back.
struct SpareBufferBlocks {
    std::size_t touched = 0;
    std::size_t discarded = 0;
};
SpareBufferBlocks spareBufferBlocks();

// Owns one block.
class BufferBlock {
public:
    BufferBlock() : block_(static_cast<std::uint8_t*>(takeBufferBlock())) {}
    ~BufferBlock() { giveBackBufferBlock(block_); }
    BufferBlock(const BufferBlock&) = delete;
    BufferBlock& operator=(const BufferBlock&) = delete;
    std::uint8_t* data() const { return block_; }

private:
    std::uint8_t* block_;
};

} // namespace skarnveld
