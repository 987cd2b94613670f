#include "platform/page_blocks.hpp"

#include <windows.h>

namespace skarnveld {

std::size_t pageSize() {
    static const std::size_t size = [] {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return size;
}

void* mapPages(std::size_t bytes) {
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void discardPages(void* at, std::size_t bytes) {
    // The pages stay committed, but the system may take their memory back.
    ::VirtualAlloc(at, bytes, MEM_RESET, PAGE_READWRITE);
}

void unmapPages(void* at, std::size_t) { ::VirtualFree(at, 0, MEM_RELEASE); }

} // namespace skarnveld
