#include "platform/page_blocks.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace skarnveld {

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

void* mapPages(std::size_t bytes) {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return nullptr;
#if defined(MADV_NOHUGEPAGE)
    // A huge page would make the first byte written cost 2 MiB.
    ::madvise(at, bytes, MADV_NOHUGEPAGE);
#endif
    return at;
}

void discardPages(void* at, std::size_t bytes) { ::madvise(at, bytes, MADV_DONTNEED); }

void unmapPages(void* at, std::size_t bytes) { ::munmap(at, bytes); }

} // namespace skarnveld
