#include "platform/descriptor_limit.hpp"

#include "platform/descriptor_count.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/resource.h>
#include <unistd.h>

namespace skarnveld {

std::optional<std::size_t> descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    if (limit.rlim_cur > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<std::size_t> descriptorsOpenNow() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return std::nullopt;
    std::size_t entries = 0;
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') ++entries;
    ::closedir(folder);
    // The listing's own descriptor was among them.
    return entries > 0 ? entries - 1 : 0;
}

SpareDescriptor::SpareDescriptor() { restore(); }

SpareDescriptor::~SpareDescriptor() { release(); }

bool SpareDescriptor::release() {
    if (native_ < 0) return false;
    ::close(native_);
    native_ = -1;
    countDescriptorsClosed(1);
    return true;
}

bool SpareDescriptor::restore() {
    if (native_ >= 0) return true;
    native_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (native_ < 0) return false;
    countDescriptorsOpened(1);
    return true;
}

} // namespace skarnveld
