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

} // namespace skarnveld
