#include "platform/heap_pages.hpp"

#include <windows.h>

namespace skarnveld {

// The process heap maps its largest blocks (about half a MiB and more) apart
// by itself and has no such bound to set.
void mapLargeHeapBlocksApart() {}

// HeapCompact above covers it.
void returnFreeHeapTopHere() {}

void returnFreeHeapPages() {
    ::HeapCompact(::GetProcessHeap(), 0);
}

} // namespace skarnveld
