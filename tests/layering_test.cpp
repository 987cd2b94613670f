// The program's layers call only downward: a source file includes files of
// its own layer or of the layers below it, never of one above. The table is
// the one in docs/ARCHITECTURE.md.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

// Bottom first; each layer is one folder of src/. Files directly in src/
// (main.cpp and the build glue) sit above every layer: nothing in a folder
// may include them.
const std::vector<std::string>& layers() {
    static const std::vector<std::string> table = {
        "platform", "base", "memory", "net", "listener", "http", "wsconn", "relay", "front", "startup",
    };
    return table;
}

// The layer of a path relative to src/ ("http/connection.cpp"): its index
// in the table, the table's size for a file directly in src/, or nothing
// for a folder in no layer.
std::optional<std::size_t> layerOf(const fs::path& relative) {
    if (std::next(relative.begin()) == relative.end()) return layers().size();
    std::string folder = relative.begin()->string();
    for (std::size_t i = 0; i < layers().size(); ++i)
        if (layers()[i] == folder) return i;
    return std::nullopt;
}

std::string layerName(std::size_t layer) {
    return layer < layers().size() ? layers()[layer] : "the top of src/";
}

TEST(Layering, EverySourceFileHasALayerAndIncludesOnlyItsOwnOrLowerOnes) {
    const fs::path src = fs::path(SKARNVELD_SOURCE_DIR) / "src";
    const std::regex projectInclude(R"re(^\s*#\s*include\s+"([^"]+)")re");
    std::vector<std::string> problems;
    std::size_t filesSeen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        auto extension = entry.path().extension();
        if (extension != ".cpp" && extension != ".hpp") continue;
        ++filesSeen;
        auto relative = fs::relative(entry.path(), src);
        auto own = layerOf(relative);
        if (!own) {
            problems.push_back(relative.generic_string() + ": in a folder of no layer");
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, match, projectInclude)) continue;
            fs::path included(match[1].str());
            auto theirs = layerOf(included);
            if (!theirs) {
                problems.push_back(relative.generic_string() + " includes " + included.generic_string() + ", in a folder of no layer");
            } else if (*theirs > *own) {
                problems.push_back(relative.generic_string() + " (" + layerName(*own) + ") includes " +
                                   included.generic_string() + " (" + layerName(*theirs) + ")");
            }
        }
    }
    EXPECT_GT(filesSeen, 50u) << "the source folder was not found: " << src;
    for (const auto& problem : problems) ADD_FAILURE() << problem;
}

} // namespace
