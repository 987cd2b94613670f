#include "base/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

namespace skarnveld {
namespace {

using namespace std::chrono_literals;

struct ExpectedText {
    std::string actual;
    std::string expected;
};

void expectAll(const std::vector<ExpectedText>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(cases[i].actual, cases[i].expected);
    }
}

// Stands in for any error type that reports itself through message().
struct FakeError {
    std::string message() const { return "connection refused"; }
};

TEST(FormatMessage, PrintsEachKindOfValue) {
    expectAll({
        {formatMessage("%s", {"plain text"}), "plain text"},
        {formatMessage("%v", {"a %d inside a value stays"}), "a %d inside a value stays"},
        {formatMessage("%d", {42}), "42"},
        {formatMessage("%d", {-7}), "-7"},
        {formatMessage("%d", {LLONG_MIN}), "-9223372036854775808"},
        {formatMessage("%v", {std::uint16_t{11496}}), "11496"},
        {formatMessage("%s", {123}), "123"},
        {formatMessage("%v", {5ms}), "5ms"},
        {formatMessage("%s", {1500ms}), "1.5s"},
        {formatMessage("%v", {FakeError{}}), "connection refused"},
        {formatMessage("%d", {"not a number"}), "not a number"},
        {formatMessage("%d", {2s}), "2s"},
        {formatMessage("%q", {17}), "17"},
        {formatMessage("%q", {1s}), "1s"},
        {formatMessage("%x", {"unknown verb"}), "unknown verb"},
        {formatMessage("%x", {255}), "255"},
    });
}

TEST(FormatMessage, PadsToWidthWithoutCutting) {
    expectAll({
        {formatMessage("[%-7s]", {"1.4.0"}), "[1.4.0  ]"},
        {formatMessage("[%-7s]", {"1.4.0-beta.2"}), "[1.4.0-beta.2]"},
        {formatMessage("[%-7s]", {"1234567"}), "[1234567]"},
        {formatMessage("[%7s]", {"1.4.0"}), "[  1.4.0]"},
        {formatMessage("[%5d]", {42}), "[   42]"},
        {formatMessage("[%-5d]", {-42}), "[-42  ]"},
        {formatMessage("[%6v]", {5ms}), "[   5ms]"},
        {formatMessage("[%-8q]", {"a"}), "[\"a\"     ]"},
        // Width counts characters, not bytes.
        {formatMessage("[%-4s]", {"é→"}), "[é→  ]"},
        {formatMessage("[%0s]", {"x"}), "[x]"},
    });
}

TEST(FormatMessage, HandlesPercentSignsAndMissingValues) {
    expectAll({
        {formatMessage("100%%", {}), "100%"},
        {formatMessage("%% of %s", {"all"}), "% of all"},
        {formatMessage("%s and %d", {"one"}), "one and %!d(MISSING)"},
        {formatMessage("%q|%v", {}), "%!q(MISSING)|%!v(MISSING)"},
        {formatMessage("50%", {"unused"}), "50%!(NOVERB)"},
        {formatMessage("cut %-12", {"unused"}), "cut %!(NOVERB)"},
        {formatMessage("%s", {"first", "second"}), "first"},
        {formatMessage("no verbs", {"ignored"}), "no verbs"},
        {formatMessage("", {}), ""},
    });
}

TEST(FormatMessage, FillsTheProgramsOwnLines) {
    expectAll({
        {formatMessage("relay on :%d · listen %s · %s · reachable at: %s",
                       {11496, "0.0.0.0", "any host", "127.0.0.1 192.168.1.20"}),
         "relay on :11496 · listen 0.0.0.0 · any host · reachable at: 127.0.0.1 192.168.1.20"},
        {formatMessage("skarnveld: -www %q has no index.html", {"C:\\games\\page"}),
         "skarnveld: -www \"C:\\\\games\\\\page\" has no index.html"},
        {formatMessage("invalid value %q for flag -%s: %v", {"abc", "port", "parse error"}),
         "invalid value \"abc\" for flag -port: parse error"},
        {formatMessage("http: Accept error: %v; retrying in %v", {FakeError{}, 40ms}),
         "http: Accept error: connection refused; retrying in 40ms"},
        {formatMessage("  │   skarnveld %-7s  WebSocket → TCP bridge     │", {"1.4.0"}),
         "  │   skarnveld 1.4.0    WebSocket → TCP bridge     │"},
    });
}

TEST(Quote, EscapesOnlyWhatIsNotPrintable) {
    const std::vector<ExpectedText> cases = {
        {quote(""), R"("")"},
        {quote("abc 123"), R"("abc 123")"},
        {quote("C:\\x\\y"), R"("C:\\x\\y")"},
        {quote("say \"hi\""), R"("say \"hi\"")"},
        {quote("line\nnext\ttab"), R"("line\nnext\ttab")"},
        {quote("\a\b\f\r\v"), R"("\a\b\f\r\v")"},
        {quote(std::string("nul\0end", 7)), R"("nul\x00end")"},
        {quote("\x1b[0m\x7f"), R"("\x1b[0m\x7f")"},
        {quote("'single' ~"), R"("'single' ~")"},
        // Printable characters beyond ASCII are kept as they are.
        {quote("héllo · — → 日本 😀 \xEF\xBF\xBD"), "\"héllo · — → 日本 😀 \xEF\xBF\xBD\""},
        {quote("¡‐؆"), "\"¡‐؆\""},
        // Invalid UTF-8: stray, truncated, overlong, surrogate, too large.
        {quote("\xff"), R"("\xff")"},
        {quote("a\xc3"), R"("a\xc3")"},
        {quote("\xe6\x97x"), R"("\xe6\x97x")"},
        {quote("\xc0\xaf"), R"("\xc0\xaf")"},
        {quote("\xe0\x80\xaf"), R"("\xe0\x80\xaf")"},
        {quote("\xed\xa0\x80"), R"("\xed\xa0\x80")"},
        {quote("\xf4\x90\x80\x80"), R"("\xf4\x90\x80\x80")"},
        {quote("\x80\xbf"), R"("\x80\xbf")"},
    };
    expectAll(cases);
}

TEST(Quote, WritesUnprintableCharactersAsCodePoints) {
    expectAll({
        {quote("\xC2\x85"), R"("\u0085")"},
        {quote("a\xC2\xA0" "b"), R"("a\u00a0b")"},
        {quote("\xC2\xAD"), R"("\u00ad")"},
        {quote("\xD8\x80"), R"("\u0600")"},
        {quote("\xE2\x80\x8B"), R"("\u200b")"},
        {quote("\xE2\x80\xA8"), R"("\u2028")"},
        {quote("\xE2\x80\xAE"), R"("\u202e")"},
        {quote("\xE2\x80\xAF"), R"("\u202f")"},
        {quote("\xE2\x81\x9F"), R"("\u205f")"},
        {quote("\xE2\x81\xA6"), R"("\u2066")"},
        {quote("\xE1\x9A\x80"), R"("\u1680")"},
        {quote("\xEF\xBF\xBB"), R"("\ufffb")"},
        {quote("\xE3\x80\x80"), R"("\u3000")"},
        {quote("\xEF\xBB\xBF"), R"("\ufeff")"},
        {quote("\xEE\x80\x80"), R"("\ue000")"},
        {quote("\xEF\xB7\x90"), R"("\ufdd0")"},
        {quote("\xEF\xBF\xBE"), R"("\ufffe")"},
        {quote("\xF0\x9F\xBF\xBF"), R"("\U0001ffff")"},
        {quote("\xF3\xA0\x80\x81"), R"("\U000e0001")"},
        {quote("\xF4\x8F\xBF\xBF"), R"("\U0010ffff")"},
    });
}

TEST(FormatDuration, WritesSpansTheWayPeopleDo) {
    expectAll({
        {formatDuration(0ns), "0s"},
        {formatDuration(1ns), "1ns"},
        {formatDuration(999ns), "999ns"},
        {formatDuration(1us), "1µs"},
        {formatDuration(1500ns), "1.5µs"},
        {formatDuration(1001ns), "1.001µs"},
        {formatDuration(999999ns), "999.999µs"},
        // The accept retry pauses.
        {formatDuration(5ms), "5ms"},
        {formatDuration(10ms), "10ms"},
        {formatDuration(20ms), "20ms"},
        {formatDuration(40ms), "40ms"},
        {formatDuration(80ms), "80ms"},
        {formatDuration(160ms), "160ms"},
        {formatDuration(320ms), "320ms"},
        {formatDuration(640ms), "640ms"},
        {formatDuration(1s), "1s"},
        {formatDuration(1250us), "1.25ms"},
        {formatDuration(100ms), "100ms"},
        {formatDuration(1500ms), "1.5s"},
        {formatDuration(1000000001ns), "1.000000001s"},
        {formatDuration(59s), "59s"},
        {formatDuration(60s), "1m0s"},
        {formatDuration(90s), "1m30s"},
        {formatDuration(2h), "2h0m0s"},
        {formatDuration(1h + 1min + 1001ms), "1h1m1.001s"},
        {formatDuration(-1ns), "-1ns"},
        {formatDuration(-1500ms), "-1.5s"},
        {formatDuration(std::chrono::nanoseconds(LLONG_MAX)), "2562047h47m16.854775807s"},
        {formatDuration(std::chrono::nanoseconds(LLONG_MIN)), "-2562047h47m16.854775808s"},
    });
}

} // namespace
} // namespace skarnveld
