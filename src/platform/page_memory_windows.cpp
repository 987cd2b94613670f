#include "platform/page_memory.hpp"

#include <new>
#include <windows.h>

namespace skarnveld {

PageBuffer::PageBuffer(std::size_t size) {
    if (size == 0) return;
    // Committed pages are zero-filled on first touch; untouched ones use no
    // physical memory.
    void* pages = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!pages) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(pages);
    size_ = size;
}

void PageBuffer::release() noexcept {
    if (data_) ::VirtualFree(data_, 0, MEM_RELEASE);
    data_ = nullptr;
    size_ = 0;
}

void returnFreeHeapPages() {
    ::HeapCompact(::GetProcessHeap(), 0);
}

} // namespace skarnveld
