#pragma once
// Giving the heap's empty pages back to the system.

namespace skarnveld {

// Gives heap pages that hold nothing any more back to the system, where the
// allocator can; freed blocks otherwise stay with each thread's arena for
// good. Costs a walk over the heap: call it after many connections have
// gone, not after each one.
void returnFreeHeapPages();

} // namespace skarnveld
