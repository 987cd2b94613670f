#include "platform/process_figures.hpp"

#include <cstdio>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace skarnveld {

namespace {

// The second field of /proc/self/statm is the resident size in pages.
std::uint64_t residentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return 0;
    unsigned long long total = 0, resident = 0;
    const bool read = std::fscanf(statm, "%llu %llu", &total, &resident) == 2;
    std::fclose(statm);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    return read && pageSize > 0 ? resident * static_cast<std::uint64_t>(pageSize) : 0;
}

std::uint64_t descriptorsOpen() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return 0;
    std::uint64_t entries = 0;
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') ++entries;
    ::closedir(folder);
    // Less the one that read the folder.
    return entries > 0 ? entries - 1 : 0;
}

} // namespace

ProcessFigures processFigures() {
    ProcessFigures figures;
    figures.residentBytes = residentBytes();
    figures.descriptorsOpen = descriptorsOpen();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        figures.descriptorLimit = static_cast<std::uint64_t>(limit.rlim_cur);
    return figures;
}

} // namespace skarnveld
