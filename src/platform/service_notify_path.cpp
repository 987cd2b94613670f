#include "platform/service_notify.hpp"

namespace skarnveld {

// The room for a path in a Unix socket address (sun_path) on Linux.
constexpr std::size_t socketPathRoom = 108;

std::optional<std::string> notifySocketPath(std::string_view value) {
    if (value.size() < 2) return std::nullopt;
    if (value.front() == '/') {
        // A path ends with its terminating zero inside the room.
        if (value.size() >= socketPathRoom || value.find('\0') != std::string_view::npos) return std::nullopt;
        return std::string(value);
    }
    if (value.front() == '@') {
        if (value.size() > socketPathRoom) return std::nullopt;
        std::string path(value);
        path.front() = '\0';
        return path;
    }
    return std::nullopt;
}

} // namespace skarnveld
