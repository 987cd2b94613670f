#include "platform/process_figures.hpp"

#include <sys/resource.h>

namespace skarnveld {

void prepareProcessFigures() {}

// A POSIX system without Linux's /proc: the limit alone.
ProcessFigures processFigures() {
    ProcessFigures figures;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        figures.descriptorLimit = static_cast<std::uint64_t>(limit.rlim_cur);
    return figures;
}

} // namespace skarnveld
