/*
 * Compacts the process's default heap; the result is ignored as advisory.
 */
#include "platform/heap_pages.hpp"

#include <windows.h>

namespace skarnveld {

void returnFreeHeapPages() {
    ::HeapCompact(::GetProcessHeap(), 0);
}

} // namespace skarnveld
