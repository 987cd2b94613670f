#pragma once
// What the system says of this process's memory and descriptors, for the
// operator's figures. Each call asks afresh; a figure the system does not
// give reads 0.

#include <cstdint>
#include <optional>

namespace skarnveld {

struct ProcessFigures {
    std::uint64_t residentBytes = 0;  // Windows: the working set
    // Windows: the process's handles of every kind, sockets and files among them.
    std::uint64_t descriptorsOpen = 0;
    // The soft limit; none where there is none (Windows, or unlimited).
    std::optional<std::uint64_t> descriptorLimit;
};

ProcessFigures processFigures();

// Opens what processFigures() reads, once (Linux: two descriptors, kept),
// so that it still works when no descriptor is left; it opens them itself
// when this has not been done. Call it at start-up.
void prepareProcessFigures();

} // namespace skarnveld
