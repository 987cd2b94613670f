#pragma once
// The bytes of one received message. Unlike a string it grows without
// zero-filling first, so the socket can read straight into its free tail.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

namespace skarnveld {

class MessageBuffer {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.get()), size_}; }

    // Empties the message and keeps its memory for the next one.
    void clear() { size_ = 0; }
    // Empties the message and gives its memory back.
    void release();

    // Room for `count` more bytes after the message (their contents undefined
    // until written), growing the memory to at least twice its size when it
    // must grow, but past `capacityLimit` only as far as the bytes need.
    // Throws std::bad_alloc or std::length_error.
    std::span<std::uint8_t> reserveTail(std::size_t count,
                                        std::size_t capacityLimit = std::numeric_limits<std::size_t>::max());
    // The first `count` bytes of the reserved tail now belong to the message.
    void commitTail(std::size_t count) { size_ += count; }
    void append(std::span<const std::uint8_t> bytes,
                std::size_t capacityLimit = std::numeric_limits<std::size_t>::max());

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace skarnveld
