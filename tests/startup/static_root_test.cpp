#include "startup/static_root.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {
namespace fs = std::filesystem;

// A program folder inside a game folder, and a working directory beside it.
class TempTree : public ::testing::Test {
protected:
    void SetUp() override {
        folder.makeFolder("game/bin");
        folder.makeFolder("cwd");
    }
    void touch(const fs::path& relative) { folder.write(relative, "x"); }
    testing::TempFolder folder;
    const fs::path root = folder.path();
};

TEST(StaticRootCandidates, OrderAndLeftOutCandidates) {
    fs::path program = "/opt/game/bin/skarnveld";
    fs::path cwd = "/home/p";
    EXPECT_EQ(staticRootCandidates("", program, cwd),
              (std::vector<fs::path>{"/opt/game", "/opt/game/bin", "/home/p"}));
    EXPECT_EQ(staticRootCandidates("", std::nullopt, cwd), (std::vector<fs::path>{"/home/p"}));
    EXPECT_EQ(staticRootCandidates("", program, std::nullopt),
              (std::vector<fs::path>{"/opt/game", "/opt/game/bin"}));
    EXPECT_TRUE(staticRootCandidates("", std::nullopt, std::nullopt).empty());
    // An explicit folder is the only candidate, as written.
    EXPECT_EQ(staticRootCandidates("some/../dir", program, cwd), (std::vector<fs::path>{"some/../dir"}));
    // A program at the root has the root as both of its candidates.
    EXPECT_EQ(staticRootCandidates("", fs::path("/skarnveld"), std::nullopt),
              (std::vector<fs::path>{"/", "/"}));
}

TEST_F(TempTree, ParentOfProgramFolderWinsOverProgramFolderAndWorkingDirectory) {
    touch("game/index.html");
    touch("game/bin/index.html");
    touch("cwd/index.html");
    auto candidates = staticRootCandidates("", root / "game" / "bin" / "skarnveld", root / "cwd");
    EXPECT_EQ(firstWithIndex(candidates), root / "game");
    fs::remove(root / "game" / "index.html");
    EXPECT_EQ(firstWithIndex(candidates), root / "game" / "bin");
    fs::remove(root / "game" / "bin" / "index.html");
    EXPECT_EQ(firstWithIndex(candidates), root / "cwd");
    fs::remove(root / "cwd" / "index.html");
    EXPECT_EQ(firstWithIndex(candidates), fs::path());
}

TEST_F(TempTree, AFolderNamedIndexHtmlQualifiesAndTheCandidateKeepsItsForm) {
    folder.makeFolder("cwd/index.html");
    fs::path written = root / "game" / ".." / "cwd";
    EXPECT_EQ(firstWithIndex({written}), written);
}

} // namespace
} // namespace skarnveld
