#pragma once
// Whole pages of memory straight from the system, for the bridges' large
// buffers: no allocator bookkeeping shares their pages, so a page that is
// never written costs nothing.

#include <cstddef>

namespace skarnveld {

// `bytes` (a multiple of the page size) of readable, writable memory,
// page-aligned, in small pages; nullptr when the system refuses.
void* mapPages(std::size_t bytes);

// Gives the memory behind these pages back to the system; they stay
// usable, and what they held is gone.
void discardPages(void* at, std::size_t bytes);

} // namespace skarnveld
