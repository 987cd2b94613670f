#pragma once

#include <filesystem>
#include <optional>

namespace skarnveld {

// The file of the running program, when the system can tell it.
std::optional<std::filesystem::path> programPath();

} // namespace skarnveld
