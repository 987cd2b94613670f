#include "memory/buffer_blocks.hpp"

#include "platform/page_blocks.hpp"
#include "platform/thread_slot.hpp"

#include <algorithm>
#include <functional>
#include <new>
#include <vector>

namespace skarnveld {

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer watches heap blocks for reads and writes past their
// ends; blocks of whole pages would hide those.
void* takeBufferBlock() { return ::operator new(bufferBlockSize); }
void giveBackBufferBlock(void* block) { ::operator delete(block); }
void discardSpareBufferBlocks() {}
SpareBufferBlocks spareBufferBlocks() { return {}; }
#else

namespace {

// Blocks are mapped this many at a time and never unmapped: unmapping makes
// every thread of the process flush its address translations, which costs
// more than the set-up of a bridge.
constexpr std::size_t blocksPerMapping = 32;

// How far apart the blocks of a mapping lie: a block with the rest of its
// last page, so that each starts on a page and discarding one's pages never
// touches a neighbour's. bufferBlockSize itself on 4 KiB pages; 80 KiB on
// 16 KiB pages, 128 KiB on 64 KiB pages, where the part past
// bufferBlockSize is never written and costs no memory.
std::size_t blockStride() {
    static const std::size_t stride = (bufferBlockSize + pageSize() - 1) / pageSize() * pageSize();
    return stride;
}

// Each thread's spare blocks: those given back since memory was last
// returned (their pages may be in memory: taken first), and those whose
// memory the system has back. Each worker takes and gives back its own
// bridges' blocks, so no lock is needed.
struct SpareBlocks {
    std::vector<void*> touched;
    std::vector<void*> discarded;
    ~SpareBlocks() {
        // The thread ends: the memory goes back; the address space stays
        // reserved, never reused.
        for (void* block : touched) discardPages(block, blockStride());
    }
};

SpareBlocks& threadSpares() {
    static const ThreadSlot<SpareBlocks> slot;
    return slot.get();
}

} // namespace

void* takeBufferBlock() {
    SpareBlocks& spares = threadSpares();
    for (auto* list : {&spares.touched, &spares.discarded}) {
        if (!list->empty()) {
            void* block = list->back();
            list->pop_back();
            return block;
        }
    }
    auto* mapping = static_cast<std::uint8_t*>(mapPages(blockStride() * blocksPerMapping));
    if (!mapping) throw std::bad_alloc();
    spares.discarded.reserve(spares.discarded.size() + blocksPerMapping);
    for (std::size_t i = blocksPerMapping; i-- > 1;) spares.discarded.push_back(mapping + i * blockStride());
    return mapping;
}

namespace {

// Gives back the memory of the first `count` touched spares (the ones given
// back longest ago); neighbouring blocks go back in one call.
void discardOldest(std::size_t count) {
    SpareBlocks& spares = threadSpares();
    auto& touched = spares.touched;
    count = std::min(count, touched.size());
    std::sort(touched.begin(), touched.begin() + static_cast<std::ptrdiff_t>(count), std::less<void*>());
    for (std::size_t i = 0; i < count;) {
        std::size_t run = 1;
        auto* first = static_cast<std::uint8_t*>(touched[i]);
        while (i + run < count && touched[i + run] == first + run * blockStride()) ++run;
        discardPages(first, run * blockStride());
        i += run;
    }
    spares.discarded.insert(spares.discarded.end(), touched.begin(), touched.begin() + static_cast<std::ptrdiff_t>(count));
    touched.erase(touched.begin(), touched.begin() + static_cast<std::ptrdiff_t>(count));
}

} // namespace

void giveBackBufferBlock(void* block) {
    if (!block) return;
    SpareBlocks& spares = threadSpares();
    spares.touched.push_back(block);
    // After a burst the blocks come back over seconds, many after the heap
    // was last trimmed: only so many keep their memory for reuse.
    if (spares.touched.size() >= maxTouchedSpareBlocks) discardOldest(maxTouchedSpareBlocks / 2);
}

void discardSpareBufferBlocks() {
    SpareBlocks& spares = threadSpares();
    discardOldest(spares.touched.size());
    spares.touched.shrink_to_fit();
}

SpareBufferBlocks spareBufferBlocks() {
    const SpareBlocks& spares = threadSpares();
    return {spares.touched.size(), spares.discarded.size()};
}

#endif

} // namespace skarnveld
