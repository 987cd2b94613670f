#pragma once
// Memory for request heads. A head is small almost always, and its pieces
// come from the heap; the pieces of a large one come straight from the
// system in whole pages and go straight back when it is done, so a burst of
// large heads leaves nothing behind in the heap of the worker that read
// them, and a connection kept open after one holds no more than any other.

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <new>
#include <utility>

namespace skarnveld {

// Pieces up to this size come from the heap, larger ones from whole pages.
inline constexpr std::size_t heapHeadBytes = 4096;

// `bytes` of memory (from whole pages when over heapHeadBytes); throws
// std::bad_alloc when there is none.
void* takeHeadMemory(std::size_t bytes);
// Returns memory from takeHeadMemory(bytes).
void giveBackHeadMemory(void* at, std::size_t bytes) noexcept;

template <class T>
struct HeadAllocator {
    using value_type = T;
    HeadAllocator() = default;
    template <class U>
    HeadAllocator(const HeadAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) {
        if (count > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(takeHeadMemory(count * sizeof(T)));
    }
    void deallocate(T* at, std::size_t count) noexcept { giveBackHeadMemory(at, count * sizeof(T)); }
    friend bool operator==(const HeadAllocator&, const HeadAllocator&) { return true; }
};

// Memory from takeHeadMemory, owned.
class HeadBlock {
public:
    explicit HeadBlock(std::size_t bytes) : at_(static_cast<char*>(takeHeadMemory(bytes))), bytes_(bytes) {}
    ~HeadBlock() { giveBackHeadMemory(at_, bytes_); }
    HeadBlock(HeadBlock&& other) noexcept : at_(std::exchange(other.at_, nullptr)), bytes_(other.bytes_) {}
    HeadBlock& operator=(HeadBlock&&) = delete;
    char* data() const { return at_; }
    std::size_t size() const { return bytes_; }

private:
    char* at_;
    std::size_t bytes_;
};

// A connection's read buffer, in which its request heads arrive.
using RequestBuffer = boost::beast::basic_flat_buffer<HeadAllocator<char>>;

// Once a head has been taken from `buffer`, gives back what a large one
// made it grow to, keeping the bytes that follow the head when they are few
// (when they are many, they are the next large head already).
void giveBackLargeRoom(RequestBuffer& buffer);

} // namespace skarnveld
