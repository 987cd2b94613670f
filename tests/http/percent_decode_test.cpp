#include "http/percent_decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace skarnveld {
namespace {

using namespace std::string_literals;

struct DecodeCase {
    std::string input;
    std::string expected;
};

TEST(PercentDecode, DecodesEscapesAndKeepsOtherBytes)
{
    const DecodeCase cases[] = {
        {"", ""},
        {"plain/path", "plain/path"},
        {"%41", "A"},
        {"%7e%7E", "~~"},
        {"%aF%Af", "\xAF\xAF"},
        {"a+b", "a+b"},
        {"%2B", "+"},
        {"%20", " "},
        {"%2F", "/"},
        {"%00", "\0"s},
        {"x%00y", "x\0y"s},
        {"%ff", "\xFF"},
        {"%e2%80%94", "\xE2\x80\x94"},
        // One pass only: an escaped percent sign stays an escape.
        {"%253A", "%3A"},
        {"%25", "%"},
        {"a%41b%42c", "aAbBc"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        std::optional<std::string> result = percentDecode(c.input);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, c.expected);
    }
}

TEST(PercentDecode, RefusesMalformedEscapes)
{
    const std::string_view cases[] = {
        "%", "%4", "abc%", "abc%4", "%G1", "%1G", "%%41", "% 41", "%+1", "%-1", "%0x", "ok%2Fthen%zz",
        "%\xC3\xA9",
    };
    for (std::string_view input : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(input)));
        EXPECT_FALSE(percentDecode(input).has_value());
    }
}

// The text is a view: an escape cut short by its end must not be completed
// from the bytes that happen to follow it in memory.
TEST(PercentDecode, EscapeCutShortByEndOfView)
{
    const std::string_view buffer = "ab%41%4";
    EXPECT_FALSE(percentDecode(buffer.substr(0, 4)).has_value());
    EXPECT_FALSE(percentDecode(buffer.substr(0, 3)).has_value());
    EXPECT_EQ(percentDecode(buffer.substr(0, 5)), "abA");
    EXPECT_FALSE(percentDecode(buffer.substr(3, 3)).has_value());
}

} // namespace
} // namespace skarnveld
