#include "platform/page_blocks.hpp"

#include <windows.h>

namespace skarnveld {

void* mapPages(std::size_t bytes) {
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void discardPages(void* at, std::size_t bytes) {
    // The pages stay committed, but the system may take their memory back.
    ::VirtualAlloc(at, bytes, MEM_RESET, PAGE_READWRITE);
}

} // namespace skarnveld
