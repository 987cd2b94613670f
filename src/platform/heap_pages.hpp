#pragma once
// Giving the heap's empty pages back to the system.

#include <cstddef>

namespace skarnveld {

// Blocks of at least this many bytes get pages of their own, which go back
// to the system when the block is freed.
inline constexpr std::size_t largeHeapBlock = 128 * 1024;

// Called once at start-up, before the workers start: allocations of
// largeHeapBlock or more (large messages, large listings) are mapped apart
// from the heap for good. Left to itself the allocator raises that bound
// after each large block freed, so the next burst's large blocks come from
// the heap, where they stay resident once freed.
void mapLargeHeapBlocksApart();

// Gives heap pages that hold nothing any more back to the system, where the
// allocator can, those of every thread's arena (but for the empty ends of
// the threads' own arenas: returnFreeHeapTopHere); freed blocks otherwise
// stay there for good. Costs a walk over the heap: call it after many
// connections have gone, not after each one.
void returnFreeHeapPages();

// Gives back the empty end of the calling thread's own arena, which
// returnFreeHeapPages() leaves alone. Cheap: call it when a worker has
// nothing open any more.
void returnFreeHeapTopHere();

} // namespace skarnveld
