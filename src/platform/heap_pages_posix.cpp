#include "platform/heap_pages.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace skarnveld {

void mapLargeHeapBlocksApart() {
#if defined(__GLIBC__)
    // A fixed mapping bound also stops the allocator from raising it (and
    // with it the bound for trimming the heap's top) as large blocks are freed.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeHeapBlock));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(largeHeapBlock));
#endif
}

void returnFreeHeapPages() {
#if defined(__GLIBC__)
    // Walks every arena; freeing alone trims only the top of the heap.
    ::malloc_trim(0);
#endif
}

void returnFreeHeapTopHere() {
#if defined(__GLIBC__)
    // The allocator shrinks the end of an arena other than the main one only
    // when a block of 64 KiB or more is freed in it, and malloc_trim never
    // does: after many small blocks freed (a listing, many connections) the
    // empty end stays resident. Freeing one such block here shrinks it.
    static_assert(64 * 1024 < largeHeapBlock, "the block must come from the arena, not a mapping");
    // Through a volatile, or the compiler drops the unused pair of calls.
    void* volatile block = ::malloc(64 * 1024);
    ::free(block);
#endif
}

} // namespace skarnveld
