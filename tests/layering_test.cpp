// The program's layers call only downward: a source file includes files of
// its own layer or of the layers below it, never of one above. The table is
// the one in docs/ARCHITECTURE.md.

#include "support/temp_folder.hpp"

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
        "platform", "base", "memory", "net", "figures", "listener", "http", "wsconn", "relay", "front", "startup",
    };
    return table;
}

// The kinds of file a layer may hold; anything else is looked at by no one,
// so it is a finding of its own.
const std::set<std::string>& knownExtensions() {
    static const std::set<std::string> known = {".cpp", ".hpp"};
    return known;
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

// Whether an include written in angle brackets names a file of the
// program: its first folder is a layer, or it is a file directly in src/.
// Every other one (<vector>, <boost/asio.hpp>) is the system's.
bool namesProjectFile(const fs::path& src, const fs::path& included) {
    if (std::next(included.begin()) == included.end()) return fs::is_regular_file(src / included);
    std::string folder = included.begin()->string();
    for (const auto& layer : layers())
        if (layer == folder) return true;
    return false;
}

// What is wrong under `src`: files of no layer or of an unknown kind, and
// includes, quoted or angled, that run up a layer or out of every layer.
std::vector<std::string> layeringProblems(const fs::path& src, std::size_t& filesSeen) {
    const std::regex include(R"re(^\s*#\s*include\s*(["<])([^">]+)[">])re");
    std::vector<std::string> problems;
    filesSeen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        auto relative = fs::relative(entry.path(), src);
        if (!knownExtensions().count(entry.path().extension().string())) {
            problems.push_back(relative.generic_string() + ": a kind of file the layering check does not know");
            continue;
        }
        ++filesSeen;
        auto own = layerOf(relative);
        if (!own) {
            problems.push_back(relative.generic_string() + ": in a folder of no layer");
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, match, include)) continue;
            fs::path included(match[2].str());
            if (match[1] == "<" && !namesProjectFile(src, included)) continue;
            auto theirs = layerOf(included);
            if (!theirs) {
                problems.push_back(relative.generic_string() + " includes " + included.generic_string() +
                                   ", in a folder of no layer");
            } else if (*theirs > *own) {
                problems.push_back(relative.generic_string() + " (" + layerName(*own) + ") includes " +
                                   included.generic_string() + " (" + layerName(*theirs) + ")");
            }
        }
    }
    return problems;
}

TEST(Layering, EverySourceFileHasALayerAndIncludesOnlyItsOwnOrLowerOnes) {
    const fs::path src = fs::path(SKARNVELD_SOURCE_DIR) / "src";
    std::size_t filesSeen = 0;
    auto problems = layeringProblems(src, filesSeen);
    EXPECT_GT(filesSeen, 50u) << "the source folder was not found: " << src;
    for (const auto& problem : problems) ADD_FAILURE() << problem;
}

// The check itself, on a small tree of its own: each file below is a way
// to break the layering that the check must see, beside files it must pass.
TEST(Layering, TheCheckFindsUpwardIncludesOfEitherFormAndFilesOfUnknownKinds) {
    skarnveld::testing::TempFolder folder;
    const fs::path& src = folder.path();
    auto write = [&](const std::string& relative, const std::string& text) { folder.write(relative, text); };
    write("main.cpp", "#include \"relay/relay.hpp\"\n");
    write("relay/relay.hpp", "#include \"http/server.hpp\"\n#include <vector>\n");
    write("http/server.hpp", "#include <boost/asio.hpp>\n#include \"base/log.hpp\"\n");
    write("base/log.hpp", "");
    write("http/angled.cpp", "#include <relay/relay.hpp>\n");
    write("http/spaced.cpp", "  #  include<relay/relay.hpp>\n");
    write("base/top.cpp", "#include <main.cpp>\n");
    write("http/quoted.cpp", "#include \"relay/relay.hpp\"\n");
    write("relay/inline.ipp", "#include \"base/log.hpp\"\n");
    write("extra/file.cpp", "");
    std::size_t filesSeen = 0;
    auto problems = layeringProblems(src, filesSeen);
    std::set<std::string> found;
    for (const auto& problem : problems) found.insert(problem.substr(0, problem.find_first_of(" :")));
    EXPECT_EQ(found, (std::set<std::string>{"http/angled.cpp", "http/spaced.cpp", "base/top.cpp", "http/quoted.cpp",
                                            "relay/inline.ipp", "extra/file.cpp"}))
        << ::testing::PrintToString(problems);
}

} // namespace
