#include "platform/process_figures.hpp"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

namespace skarnveld {

namespace {

// /proc is read through descriptors opened once and read again from the
// start each time (the system makes their text afresh), so that the figures
// can still be read when every other descriptor is taken: when they matter
// most. Never closed.
struct ProcFiles {
    std::mutex mutex;
    int statm = -1;
    DIR* fds = nullptr;

    void open() {
        if (statm < 0) statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (fds == nullptr) fds = ::opendir("/proc/self/fd");
    }
};

ProcFiles& procFiles() {
    static ProcFiles* files = new ProcFiles();
    return *files;
}

// The second field of statm is the resident size in pages.
std::uint64_t residentBytes(int statm) {
    char text[128];
    const ssize_t got = statm < 0 ? -1 : ::pread(statm, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    text[got] = '\0';
    unsigned long long total = 0, resident = 0;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (std::sscanf(text, "%llu %llu", &total, &resident) != 2 || pageSize <= 0) return 0;
    return resident * static_cast<std::uint64_t>(pageSize);
}

std::uint64_t descriptorsOpen(DIR* folder) {
    if (folder == nullptr) return 0;
    ::rewinddir(folder);
    // The folder's own descriptor among them: it stays open.
    std::uint64_t entries = 0;
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') ++entries;
    return entries;
}

} // namespace

void prepareProcessFigures() {
    auto& files = procFiles();
    std::lock_guard lock(files.mutex);
    files.open();
}

ProcessFigures processFigures() {
    ProcessFigures figures;
    {
        auto& files = procFiles();
        std::lock_guard lock(files.mutex);
        files.open();
        figures.residentBytes = residentBytes(files.statm);
        figures.descriptorsOpen = descriptorsOpen(files.fds);
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        figures.descriptorLimit = static_cast<std::uint64_t>(limit.rlim_cur);
    return figures;
}

} // namespace skarnveld
