#pragma once
// Memory straight from the system, in whole pages. A large buffer of which a
// bridge mostly touches a page or two then costs only those pages, and when
// it goes its pages go back to the system instead of staying in the heap.

#include <cstddef>
#include <cstdint>

namespace skarnveld {

class PageBuffer {
public:
    PageBuffer() = default;
    // Throws std::bad_alloc when the system has no room.
    explicit PageBuffer(std::size_t size);
    ~PageBuffer() { release(); }
    PageBuffer(PageBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    PageBuffer& operator=(PageBuffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Gives heap pages that hold nothing any more back to the system, where the
// allocator can; a no-op elsewhere. Costs a walk over the heap: call it after
// many connections have gone, not after each one.
void returnFreeHeapPages();

} // namespace skarnveld
