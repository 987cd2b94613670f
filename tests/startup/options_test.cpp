#include "startup/options.hpp"

#include "support/usage_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace skarnveld {
namespace {

using Kind = OptionsOutcome::Kind;

OptionsOutcome parse(const std::vector<std::string>& words) {
    return parseOptions(words);
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        out += "[" + word + "]";
    }
    return out;
}

struct RunCase {
    std::vector<std::string> words;
    std::string listen;
    std::int32_t port;
    std::string allow;
    std::string www;
};

TEST(ParseOptions, ReadsValuesUntilTheOptionsEnd) {
    const std::vector<RunCase> cases = {
        {{}, "0.0.0.0", 11496, "", ""},
        {{"-listen", "127.0.0.1", "-port", "8080", "-allow", "a, b", "-www", "off"},
         "127.0.0.1", 8080, "a, b", "off"},
        {{"--listen=::", "--port=0x2CE8", "--allow=x=y", "--www=C:\\page"},
         "::", 11496, "x=y", "C:\\page"},
        // The next word is the value whatever it looks like.
        {{"-port", "-1"}, "0.0.0.0", -1, "", ""},
        {{"-www", "-port"}, "0.0.0.0", 11496, "", "-port"},
        {{"-listen", ""}, "", 11496, "", ""},
        {{"-listen="}, "", 11496, "", ""},
        {{"-port", "010"}, "0.0.0.0", 8, "", ""},
        {{"-port", "70000"}, "0.0.0.0", 70000, "", ""},
        // The last value wins.
        {{"-port", "1", "--port=2", "-allow", "a", "-allow", "b"}, "0.0.0.0", 2, "b", ""},
        // A plain word, a lone dash or "--" ends the options; the rest is ignored.
        {{"run", "-port", "1"}, "0.0.0.0", 11496, "", ""},
        {{"-port", "7", "stop", "-port", "8", "-bogus"}, "0.0.0.0", 7, "", ""},
        {{"-", "-port", "1"}, "0.0.0.0", 11496, "", ""},
        {{"-port", "7", "--", "-port", "8", "-bogus"}, "0.0.0.0", 7, "", ""},
        {{"--", "-h"}, "0.0.0.0", 11496, "", ""},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(joined(c.words));
        const OptionsOutcome outcome = parse(c.words);
        ASSERT_EQ(outcome.kind, Kind::run) << outcome.errorLine;
        EXPECT_EQ(outcome.options.listen, c.listen);
        EXPECT_EQ(outcome.options.port, c.port);
        EXPECT_EQ(outcome.options.allow, c.allow);
        EXPECT_EQ(outcome.options.www, c.www);
        EXPECT_EQ(outcome.errorLine, "");
    }
}

TEST(ParseOptions, RecognisesHelpInEveryForm) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"},
        {"--h"},
        {"-help"},
        {"--help"},
        {"-help=yes"},
        {"-h="},
        {"-port", "1", "-h", "-bogus"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(joined(words));
        const OptionsOutcome outcome = parse(words);
        EXPECT_EQ(outcome.kind, Kind::help);
        EXPECT_EQ(outcome.errorLine, "");
    }
}

struct ErrorCase {
    std::vector<std::string> words;
    std::string line;
};

TEST(ParseOptions, StopsAtTheFirstError) {
    const std::vector<ErrorCase> cases = {
        {{"---port", "1"}, "bad flag syntax: ---port"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=1"}, "bad flag syntax: --=1"},
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--x=1"}, "flag provided but not defined: -x"},
        {{"-H"}, "flag provided but not defined: -H"},
        {{"-Port", "1"}, "flag provided but not defined: -Port"},
        {{"-x", "-h"}, "flag provided but not defined: -x"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-listen", "x", "-www"}, "flag needs an argument: -www"},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
        {{"-port="}, "invalid value \"\" for flag -port: parse error"},
        {{"-port", "1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
        {{"-port", "C:\\x\t\"y\""},
         "invalid value \"C:\\\\x\\t\\\"y\\\"\" for flag -port: parse error"},
        {{"-port", "2147483648"},
         "invalid value \"2147483648\" for flag -port: value out of range"},
        {{"--port=-99999999999"},
         "invalid value \"-99999999999\" for flag -port: value out of range"},
        {{"-listen", "x", "-port", "abc", "-bogus"},
         "invalid value \"abc\" for flag -port: parse error"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(joined(c.words));
        const OptionsOutcome outcome = parse(c.words);
        EXPECT_EQ(outcome.kind, Kind::error);
        EXPECT_EQ(outcome.errorLine, c.line);
    }
}

struct LiteralCase {
    std::string text;
    IntLiteral::Status status;
    std::int32_t value;
};

TEST(ParseInt32Literal, AcceptsEveryBaseAndSeparator) {
    using enum IntLiteral::Status;
    const std::vector<LiteralCase> cases = {
        {"0", ok, 0},
        {"11496", ok, 11496},
        {"+5", ok, 5},
        {"-5", ok, -5},
        {"-0", ok, 0},
        {"0x2CE8", ok, 11496},
        {"0X2ce8", ok, 11496},
        {"010", ok, 8},
        {"-010", ok, -8},
        {"0o17", ok, 15},
        {"0O17", ok, 15},
        {"0b101", ok, 5},
        {"0B1", ok, 1},
        {"1_000", ok, 1000},
        {"0x_2C_E8", ok, 11496},
        {"0_7", ok, 7},
        {"-1_0", ok, -10},
        {"2147483647", ok, 2147483647},
        {"-2147483648", ok, -2147483647 - 1},
        {"0x7FFFFFFF", ok, 2147483647},
        {"-0x80000000", ok, -2147483647 - 1},
    };
    for (const LiteralCase& c : cases) {
        SCOPED_TRACE(c.text);
        const IntLiteral literal = parseInt32Literal(c.text);
        EXPECT_EQ(literal.status, c.status);
        EXPECT_EQ(literal.value, c.value);
    }
}

TEST(ParseInt32Literal, RejectsMalformedAndOversizedLiterals) {
    using enum IntLiteral::Status;
    const std::vector<LiteralCase> cases = {
        {"", parseError, 0},
        {"+", parseError, 0},
        {"-", parseError, 0},
        {"++1", parseError, 0},
        {" 1", parseError, 0},
        {"1 ", parseError, 0},
        {"abc", parseError, 0},
        {"08", parseError, 0},
        {"09", parseError, 0},
        {"0o8", parseError, 0},
        {"0b2", parseError, 0},
        {"0x1g", parseError, 0},
        {"0x", parseError, 0},
        {"0b", parseError, 0},
        {"0x_", parseError, 0},
        {"_1", parseError, 0},
        {"1_", parseError, 0},
        {"1__0", parseError, 0},
        {"0x2C_", parseError, 0},
        {"-_1", parseError, 0},
        {"4294967295x", parseError, 0},
        {"2147483648", outOfRange, 0},
        {"-2147483649", outOfRange, 0},
        {"0x80000000", outOfRange, 0},
        {"4294967295", outOfRange, 0},
        {"4294967296", outOfRange, 0},
        {"99999999999999999999999", outOfRange, 0},
        {"-99999999999999999999999", outOfRange, 0},
        // Overflow is reported as soon as the digits exceed 32 bits, before
        // anything later in the text is looked at.
        {"4294967296x", outOfRange, 0},
        {"99999999999_", outOfRange, 0},
    };
    for (const LiteralCase& c : cases) {
        SCOPED_TRACE(c.text);
        const IntLiteral literal = parseInt32Literal(c.text);
        EXPECT_EQ(literal.status, c.status);
    }
}

TEST(UsageText, ListsTheOptionsInOrder) {
    EXPECT_EQ(usageText("./skarnveld"), testing::expectedUsage("./skarnveld"));
    EXPECT_EQ(usageText("C:\\bin\\skarnveld.exe"), testing::expectedUsage("C:\\bin\\skarnveld.exe"));
}

} // namespace
} // namespace skarnveld
