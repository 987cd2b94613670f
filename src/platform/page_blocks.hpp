#pragma once
// Whole pages of memory straight from the system, for the bridges' large
// buffers: no allocator bookkeeping shares their pages, so a page that is
// never written costs nothing.

#include <cstddef>

namespace skarnveld {

// The system's page size: 4 KiB on x86-64 and on most ARM systems; some
// 64-bit ARM kernels use 16 or 64 KiB.
std::size_t pageSize();

// `bytes` (a multiple of the page size) of readable, writable memory,
// page-aligned, in small pages; nullptr when the system refuses.
void* mapPages(std::size_t bytes);

// Gives the memory behind these pages back to the system; they stay
// usable, and what they held is gone.
void discardPages(void* at, std::size_t bytes);

// Gives pages from mapPages back to the system for good: `at` and `bytes`
// as mapPages gave and was asked for.
void unmapPages(void* at, std::size_t bytes);

} // namespace skarnveld
