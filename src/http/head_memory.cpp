#include "http/head_memory.hpp"

#include "platform/page_blocks.hpp"

namespace skarnveld {

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer watches heap blocks for reads and writes past their
// ends; whole pages would hide those.
void* takeHeadMemory(std::size_t bytes) { return ::operator new(bytes); }
void giveBackHeadMemory(void* at, std::size_t) noexcept { ::operator delete(at); }
#else
namespace {

std::size_t wholePages(std::size_t bytes) { return (bytes + pageSize() - 1) / pageSize() * pageSize(); }

} // namespace

void* takeHeadMemory(std::size_t bytes) {
    if (bytes <= heapHeadBytes) return ::operator new(bytes);
    void* at = mapPages(wholePages(bytes));
    if (!at) throw std::bad_alloc();
    return at;
}

void giveBackHeadMemory(void* at, std::size_t bytes) noexcept {
    if (!at) return;
    if (bytes <= heapHeadBytes) {
        ::operator delete(at);
        return;
    }
    unmapPages(at, wholePages(bytes));
}
#endif

void giveBackLargeRoom(RequestBuffer& buffer) {
    if (buffer.capacity() > heapHeadBytes && buffer.size() <= heapHeadBytes) buffer.shrink_to_fit();
}

} // namespace skarnveld
