#pragma once
// The descriptors the program holds for its connections and what they use
// (sockets, pipes, files), counted by the program itself as it opens and
// closes them: Linux tells how many a process has open only by listing them
// all, far too slow to ask on every accept. One count for the process, an
// atomic that changes once per descriptor opened or closed.

#include <cstddef>
#include <utility>

namespace skarnveld {

// What is counted as open now, in the whole process.
std::size_t descriptorsCounted();

void countDescriptorsOpened(std::size_t count);
void countDescriptorsClosed(std::size_t count);

// Counts `count` descriptors as open for as long as it lives, or until
// release(). Moving it hands the count on.
class CountedDescriptors {
public:
    explicit CountedDescriptors(std::size_t count) : count_(count) { countDescriptorsOpened(count_); }
    ~CountedDescriptors() { release(); }
    CountedDescriptors(CountedDescriptors&& other) noexcept : count_(std::exchange(other.count_, 0)) {}
    CountedDescriptors(const CountedDescriptors&) = delete;
    CountedDescriptors& operator=(const CountedDescriptors&) = delete;
    CountedDescriptors& operator=(CountedDescriptors&&) = delete;

    // The descriptors are closed: they count no more.
    void release() { countDescriptorsClosed(std::exchange(count_, 0)); }

private:
    std::size_t count_;
};

} // namespace skarnveld
