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

// One row of the table. A folder covers its files at every depth below it, while an entry in files
// is compared by stem, so "log" stands for log.cpp and log.hpp alike.
struct Layer {
    const char* name;
    std::vector<std::string> folders;  // under src/
    std::vector<std::string> files;    // stems of files directly in src/
};

// Bottom first.
const std::vector<Layer>& layers() {
    // A row's position is its rank, so inserting or moving a row changes which includes are
    // allowed.
    static const std::vector<Layer> table = {
        {"platform", {"platform"}, {}},
        {"text, log and process-wide helpers", {}, {"ascii", "utf8", "format", "log", "log_writer", "open_connections", "buffer_blocks", "version", "pch", "asio_impl"}},
        {"networking helpers", {"net"}, {}},
        {"listener", {"listener"}, {}},
        {"HTTP server", {"http"}, {}},
        {"WebSocket", {"wsconn"}, {}},
        {"relay", {"relay"}, {}},
        {"front door", {"front"}, {}},
        {"start-up", {}, {"main", "options", "allow_list", "static_root", "banner"}},
    };
    return table;
}

// The layer of a path relative to src/ ("http/connection.cpp"), or nothing.
std::optional<std::size_t> layerOf(const fs::path& relative) {
    // The path must not be empty, as its first component is read straight away.
    // "http/connection.cpp" gives "http" and is looked up among the folders; "log.hpp" has no
    // second component, so its stem "log" is looked up among the files.
    std::string first = relative.begin()->string();
    bool inFolder = std::next(relative.begin()) != relative.end();
    for (std::size_t i = 0; i < layers().size(); ++i) {
        const auto& layer = layers()[i];
        if (inFolder) {
            for (const auto& folder : layer.folders)
                if (folder == first) return i;
        } else {
            for (const auto& file : layer.files)
                if (file == relative.stem().string()) return i;
        }
    }
    return std::nullopt;
}

TEST(Layering, EverySourceFileHasALayerAndIncludesOnlyItsOwnOrLowerOnes) {
    const fs::path src = fs::path(SKARNVELD_SOURCE_DIR) / "src";
    // Matches quoted includes only, so system and library headers in angle brackets are left out
    // of the check.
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
        // Without a rank of its own the file has nothing to compare its includes with, so they are
        // not read.
        if (!own) {
            problems.push_back(relative.generic_string() + ": in no layer");
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, match, projectInclude)) continue;
            // The include is taken as a path from src/, not from the including file's folder.
            // Inside http/, a bare "connection.hpp" would be looked up as a file directly in src/
            // and reported as in no layer.
            fs::path included(match[1].str());
            auto theirs = layerOf(included);
            // Equal ranks pass. A file in net/ (rank 2) may include "log.hpp" (rank 1), but one
            // from http/ (rank 4) is reported.
            if (!theirs) {
                problems.push_back(relative.generic_string() + " includes " + included.generic_string() + ", in no layer");
            } else if (*theirs > *own) {
                problems.push_back(relative.generic_string() + " (" + layers()[*own].name + ") includes " +
                                   included.generic_string() + " (" + layers()[*theirs].name + ")");
            }
        }
    }
    // With next to no files visited there would be no problems to report either, and the test
    // would pass having checked nothing.
    EXPECT_GT(filesSeen, 50u) << "the source folder was not found: " << src;
    for (const auto& problem : problems) ADD_FAILURE() << problem;
}

} // namespace
