#pragma once
// A process's open descriptors as Linux shows them (/proc/PID/fd), and this
// process's limit on them raised as far as it may go. POSIX only; with
// NoMoreDescriptors (no_more_descriptors.hpp) for the opposite.

#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <system_error>

namespace skarnveld::testing {

// The descriptors process `pid` has open (0: this process, whose count
// includes the one that reads the folder); 0 when /proc does not show them
// (the process has ended, or the system has no /proc).
inline std::size_t openDescriptors(int pid = 0) {
    const std::string folder = pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
    return ec ? 0 : count;
}

// Raises this process's soft limit on descriptors to its hard limit, for a
// load that holds thousands of connections; false when it could not.
inline bool raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur == limit.rlim_max) return true;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

} // namespace skarnveld::testing
