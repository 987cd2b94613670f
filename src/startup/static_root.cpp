#include "startup/static_root.hpp"

#include "platform/path_text.hpp"

#include <system_error>

namespace skarnveld {
namespace fs = std::filesystem;

std::vector<fs::path> staticRootCandidates(std::string_view www, const std::optional<fs::path>& program,
                                           const std::optional<fs::path>& workingDirectory) {
    if (!www.empty()) return {pathFromText(www)};
    std::vector<fs::path> out;
    if (program) {
        fs::path folder = program->parent_path();
        // The page ships around the program, which sits in a folder of its own.
        out.push_back(folder.has_relative_path() ? folder.parent_path() : folder);
        out.push_back(folder);
    }
    if (workingDirectory) out.push_back(*workingDirectory);
    return out;
}

fs::path firstWithIndex(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::exists((candidate / "index.html").lexically_normal(), ec)) return candidate;
    }
    return {};
}

} // namespace skarnveld
