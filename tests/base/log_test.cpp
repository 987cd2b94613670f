#include "base/log.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace skarnveld {
namespace {

std::tm sampleTime() {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 7;
    t.tm_hour = 4;
    t.tm_min = 3;
    t.tm_sec = 9;
    return t;
}

TEST(ComposeLogLine, PrefixesTimeAndEndsWithExactlyOneNewline) {
    struct Case {
        const char* message;
        const char* line;
    } cases[] = {
        {"relay on :1", "2024/05/07 04:03:09 relay on :1\n"},
        {"already ended\n", "2024/05/07 04:03:09 already ended\n"},
        {"two\n\n", "2024/05/07 04:03:09 two\n\n"},
        {"", "2024/05/07 04:03:09 \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(composeLogLine(sampleTime(), c.message), c.line) << c.message;
}

TEST(OnceLog, PrintsEachKeyOnceAndKeysAreCaseSensitive) {
    std::vector<std::string> lines;
    OnceLog logOnce([&](const std::string& line) { lines.push_back(line); });
    logOnce("deny:delta", "refused disallowed host %q (see -allow)", {"delta"});
    logOnce("deny:delta", "refused disallowed host %q (see -allow)", {"delta"});
    logOnce("deny:Delta", "refused disallowed host %q (see -allow)", {"Delta"});
    logOnce("fail:h:1:refused", "-> %s FAILED: %v", {"h:1", "refused"});
    logOnce("up:h:1", "-> %s", {"h:1"});
    logOnce("fail:h:1:refused", "-> %s FAILED: %v", {"h:1", "refused"});
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "refused disallowed host \"delta\" (see -allow)",
                         "refused disallowed host \"Delta\" (see -allow)",
                         "-> h:1 FAILED: refused",
                         "-> h:1",
                     }));
}

TEST(OnceLog, ManyThreadsPresentingOneNewKeyPrintOneLine) {
    std::atomic<int> printed{0};
    OnceLog logOnce([&](const std::string&) { printed++; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) logOnce("up:key" + std::to_string(i % 50), "-> %s", {"x"});
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(printed.load(), 50);
}

// Through the default budget: a flood of distinct keys far beyond a few
// MiB, with one key presented again all along, as a destination in use is.
TEST(OnceLog, AFloodOfNewKeysForgetsTheKeysSeenLongestAgoAndSaysSoOnce) {
    std::vector<std::string> lines;
    OnceLog logOnce([&](const std::string& line) { lines.push_back(line); });
    const std::string padding(95, 'x');
    auto flood = [&](int key) {
        std::string host = std::to_string(key) + padding;
        logOnce("deny:" + host, "refused %s", {host});
    };
    logOnce("up:game:443", "-> %s", {"game:443"});
    flood(0);
    for (int key = 1; key < 100'000; ++key) {  // 100-byte keys: 10 MB of them
        flood(key);
        if (key % 100 == 0) logOnce("up:game:443", "-> %s", {"game:443"});
    }
    std::size_t before = lines.size();
    flood(0);
    logOnce("up:game:443", "-> %s", {"game:443"});
    EXPECT_EQ(lines.size(), before + 1) << "the first key was still known, or the key in use was not";
    EXPECT_EQ(lines.back(), "refused 0" + padding);

    std::vector<std::string> saidFull;
    for (const auto& line : lines)
        if (line.find("once-only") != std::string::npos) saidFull.push_back(line);
    ASSERT_EQ(saidFull.size(), 1u);
    EXPECT_EQ(saidFull[0],
              "log: once-only lines: the 4096 KiB kept for what was logged is full; from now on what was seen "
              "longest ago is forgotten to make room, and logged again if it comes back");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "-> game:443"), 1);
}

TEST(OnceLog, PastItsBudgetAKeyGoesInTheOrderItWasLastPresented) {
    // Room for three 2-byte keys.
    std::vector<std::string> lines;
    OnceLog logOnce([&](const std::string& line) { lines.push_back(line); }, 3 * (2 + OnceLog::keyOverheadBytes));
    for (const char* key : {"k1", "k2", "k3", "k1", "k4", "k2", "k1", "k3", "k1"}) logOnce(key, "%s", {key});
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_TRUE(lines[3].starts_with("log: once-only lines: the 0 KiB")) << lines[3];
    lines.erase(lines.begin() + 3);
    // k1, presented again before k4 came, outlives k2; k2's return pushes out
    // k3, and k3's pushes out k4, never k1.
    EXPECT_EQ(lines, (std::vector<std::string>{"k1", "k2", "k3", "k4", "k2", "k3"}));
}

} // namespace
} // namespace skarnveld
