/*
 * Asks glibc to trim its heap; with other libraries it does nothing.
 */
#include "platform/heap_pages.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace skarnveld {

void returnFreeHeapPages() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace skarnveld
