#include "wsconn/message_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace skarnveld {

void MessageBuffer::release() {
    bytes_.reset();
    size_ = 0;
    capacity_ = 0;
}

std::span<std::uint8_t> MessageBuffer::reserveTail(std::size_t count, std::size_t capacityLimit) {
    if (capacity_ - size_ < count) {
        if (count > std::numeric_limits<std::size_t>::max() / 2 - size_)
            throw std::length_error("message too large");
        std::size_t grown = std::max(size_ + count, std::min(capacity_ * 2, capacityLimit));
        // Left uninitialised: only bytes that arrive are ever read.
        std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
        if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
        bytes_ = std::move(bigger);
        capacity_ = grown;
    }
    return {bytes_.get() + size_, count};
}

void MessageBuffer::append(std::span<const std::uint8_t> bytes, std::size_t capacityLimit) {
    if (bytes.empty()) return;
    auto tail = reserveTail(bytes.size(), capacityLimit);
    std::memcpy(tail.data(), bytes.data(), bytes.size());
    commitTail(bytes.size());
}

} // namespace skarnveld
