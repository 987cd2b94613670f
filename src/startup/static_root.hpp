#pragma once
// Finding the folder of the game page.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

// The folders to look in, in order: a non-empty -www value alone; else the
// parent of the program's folder, the program's folder, the working
// directory (each left out when unknown).
std::vector<std::filesystem::path> staticRootCandidates(
    std::string_view www, const std::optional<std::filesystem::path>& program,
    const std::optional<std::filesystem::path>& workingDirectory);

// The first candidate that holds an entry named "index.html" (of any kind),
// as it stands in the list; empty when none does.
std::filesystem::path firstWithIndex(const std::vector<std::filesystem::path>& candidates);

} // namespace skarnveld
