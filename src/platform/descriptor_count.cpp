#include "platform/descriptor_count.hpp"

#include <atomic>

namespace skarnveld {

namespace {
std::atomic<std::size_t> counted{0};
} // namespace

std::size_t descriptorsCounted() { return counted.load(std::memory_order_relaxed); }

void countDescriptorsOpened(std::size_t count) {
    if (count > 0) counted.fetch_add(count, std::memory_order_relaxed);
}

void countDescriptorsClosed(std::size_t count) {
    if (count > 0) counted.fetch_sub(count, std::memory_order_relaxed);
}

} // namespace skarnveld
