#include "figures/metrics_file.hpp"

#include "support/temp_folder.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace skarnveld {
namespace {
namespace fs = std::filesystem;
using testing::TempFolder;

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(RuntimeFolder, IsTheFirstOfTheList) {
    struct Case {
        const char* value;
        char separator;
        std::optional<fs::path> folder;
    } cases[] = {
        {"/run/skarnveld", ':', fs::path("/run/skarnveld")},
        {"/run/skarnveld-11501:/run/other", ':', fs::path("/run/skarnveld-11501")},
        {"", ':', std::nullopt},
        {":/run/second", ':', std::nullopt},
        {"C:\\run\\skarnveld;D:\\other", ';', fs::path("C:\\run\\skarnveld")},
    };
    for (const auto& c : cases) EXPECT_EQ(firstRuntimeFolder(c.value, c.separator), c.folder) << c.value;
}

TEST(MetricsFile, EachWriteReplacesTheWholeFileAndLeavesNothingBeside) {
    TempFolder folder;
    std::vector<std::string> logged;
    OnceLog logOnce([&](const std::string& line) { logged.push_back(line); });
    MetricsFile file(folder.path(), logOnce);
    EXPECT_EQ(file.path(), folder.path() / "skarnveld.prom");

    const std::string first(5000, 'a');
    ASSERT_TRUE(file.write(first));
    EXPECT_EQ(contentOf(file.path()), first);
#ifndef _WIN32
    // A reader that has the file open keeps what it opened, whole: the new
    // text is another file. (Windows refuses to replace a file opened
    // without leave to delete it; that write fails and is logged.)
    std::ifstream reader(file.path(), std::ios::binary);
    ASSERT_TRUE(reader);
#endif
    ASSERT_TRUE(file.write("short\n"));
    EXPECT_EQ(contentOf(file.path()), "short\n");
#ifndef _WIN32
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()), first);
#endif
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"skarnveld.prom"});
    EXPECT_TRUE(logged.empty());
}

TEST(MetricsFile, AFailingWriteIsLoggedOnceAndTheNextOneWorks) {
    TempFolder folder;
    const fs::path gone = folder.path() / "not yet";
    std::vector<std::string> logged;
    OnceLog logOnce([&](const std::string& line) { logged.push_back(line); });
    MetricsFile file(gone, logOnce);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(file.write("text\n"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("figures: cannot write " + (gone / "skarnveld.prom").string() + ": "))
        << logged[0];

    fs::create_directory(gone);
    EXPECT_TRUE(file.write("text\n"));
    EXPECT_EQ(contentOf(file.path()), "text\n");
    EXPECT_EQ(logged.size(), 1u);
}

} // namespace
} // namespace skarnveld
