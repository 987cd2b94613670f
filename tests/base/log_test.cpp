#include "base/log.hpp"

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

} // namespace
} // namespace skarnveld
