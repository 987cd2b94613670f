#pragma once
// The process's limit on open descriptors, how many it has open, and one
// held in reserve. POSIX limits a process's descriptors (RLIMIT_NOFILE);
// Windows has no such limit for sockets, and there these report none and
// hold nothing.

#include <cstddef>
#include <optional>

namespace skarnveld {

// The soft limit on open descriptors; none when there is no limit.
std::optional<std::size_t> descriptorLimit();

// How many descriptors the process has open now, by listing them (Linux:
// /proc/self/fd): slow with many open, for start-up. None where the system
// does not show them.
std::optional<std::size_t> descriptorsOpenNow();

// One descriptor held open so that, at the limit, it can be closed to make
// room for exactly one other (an accept) and then taken back. Counted as
// open (descriptor_count.hpp) while held. One thread's own.
class SpareDescriptor {
public:
    SpareDescriptor();  // holds one if it can
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    bool held() const { return native_ >= 0; }
    // Closes the spare, so that the next descriptor opened takes its place;
    // false when none was held.
    bool release();
    // Opens the spare again if it is not held; false when there is still
    // no room for it (or, on Windows, never).
    bool restore();

private:
    int native_ = -1;
};

} // namespace skarnveld
