#include "startup/static_root.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace skarnveld {
namespace {
namespace fs = std::filesystem;

class TempTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("skarnveld-root-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "game" / "bin");
        fs::create_directories(root / "cwd");
    }
    void TearDown() override { fs::remove_all(root); }
    void touch(const fs::path& file) { std::ofstream(file) << "x"; }
    fs::path root;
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
    touch(root / "game" / "index.html");
    touch(root / "game" / "bin" / "index.html");
    touch(root / "cwd" / "index.html");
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
    fs::create_directories(root / "cwd" / "index.html");
    fs::path written = root / "game" / ".." / "cwd";
    EXPECT_EQ(firstWithIndex({written}), written);
}

} // namespace
} // namespace skarnveld
