/*
 * Backs PageBuffer with anonymous private mappings, which start zeroed and take up memory only
 * once touched.
 */
#include "platform/page_memory.hpp"

#include <new>
#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace skarnveld {

PageBuffer::PageBuffer(std::size_t size) {
    // mmap refuses a length of zero, so an empty buffer keeps a null pointer.
    if (size == 0) return;
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(pages);
    size_ = size;
}

// Clearing both fields makes a repeated release harmless.
void PageBuffer::release() noexcept {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

void returnFreeHeapPages() {
#if defined(__GLIBC__)
    // Freed blocks otherwise stay with each thread's arena for good.
    ::malloc_trim(0);
#endif
}

} // namespace skarnveld
