/*
 * Finds the program by reading the link /proc/self/exe; any failure gives nothing.
 */
#include "platform/program_path.hpp"

#include <system_error>

namespace skarnveld {

std::optional<std::filesystem::path> programPath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

} // namespace skarnveld
