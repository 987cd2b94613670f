#include "allow_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {
namespace {

struct AllowCase {
    std::string text;
    std::vector<std::string> entries;
    std::string description;
};

TEST(ParseAllowList, SplitsTrimsAndDescribes) {
    const std::vector<AllowCase> cases = {
        {"", {}, "any host"},
        {",, ,\t,", {}, "any host"},
        {"\xE3\x80\x80,\xC2\xA0", {}, "any host"},
        {"example.com", {"example.com"}, "allow example.com"},
        {" Alpha , beta,, gamma ", {"Alpha", "beta", "gamma"}, "allow Alpha,beta,gamma"},
        {"a,a", {"a", "a"}, "allow a,a"},
        {"Example.COM,example.com", {"Example.COM", "example.com"},
         "allow Example.COM,example.com"},
        // Entries are not checked, and inner white space stays.
        {"host:80, [::1] ,a b", {"host:80", "[::1]", "a b"}, "allow host:80,[::1],a b"},
        {"\xE3\x80\x80wide\xC2\xA0,\r\nnext\t", {"wide", "next"}, "allow wide,next"},
    };
    for (const AllowCase& c : cases) {
        SCOPED_TRACE(c.text);
        const AllowList list = parseAllowList(c.text);
        EXPECT_EQ(list.entries, c.entries);
        EXPECT_EQ(list.description, c.description);
    }
}

TEST(TrimUnicodeSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
    const std::vector<std::string> whiteSpace = {
        "\t", "\n", "\v", "\f", "\r", " ",
        "\xC2\x85",      // U+0085
        "\xC2\xA0",      // U+00A0
        "\xE1\x9A\x80",  // U+1680
        "\xE2\x80\x80",  // U+2000
        "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A",  // U+200A
        "\xE2\x80\xA8",  // U+2028
        "\xE2\x80\xA9",  // U+2029
        "\xE2\x80\xAF",  // U+202F
        "\xE2\x81\x9F",  // U+205F
        "\xE3\x80\x80",  // U+3000
    };
    for (const std::string& space : whiteSpace) {
        SCOPED_TRACE(testing::PrintToString(space));
        const std::string text = space + space + "a" + space + "b" + space;
        EXPECT_EQ(trimUnicodeSpace(text), "a" + space + "b");
    }
}

TEST(TrimUnicodeSpace, KeepsEverythingElse) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {" \t ", ""},
        {"plain", "plain"},
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B
        {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                          // U+180E
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // U+FEFF
        {"\xE2\x80\x8C", "\xE2\x80\x8C"},                            // U+200C
        // Invalid bytes are not white space, even when they look like part of one.
        {"\xA0x ", "\xA0x"},
        {" x\xC2", "x\xC2"},
        {"\x85 x", "\x85 x"},
        {"x\xE2\x80", "x\xE2\x80"},
        // A broken sequence swallows nothing: the white space after it still goes.
        {"x\xE2\xC2\xA0", "x\xE2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(trimUnicodeSpace(c.text), c.expected);
    }
}

} // namespace
} // namespace skarnveld
