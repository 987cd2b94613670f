#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {
namespace {

struct DecodeCase {
    std::string bytes;
    char32_t codePoint;  // only checked when valid
    std::size_t length;
    bool valid;
};

TEST(DecodeUtf8, ReadsOneUnitAtTheStart) {
    const std::vector<DecodeCase> cases = {
        {"A", U'A', 1, true},
        {std::string(1, '\0'), 0, 1, true},
        {"\x7F", 0x7F, 1, true},
        {"\xC2\x80", 0x80, 2, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xDF\xBF", 0x7FF, 2, true},
        {"\xE0\xA0\x80", 0x800, 3, true},
        {"\xE2\x82\xAC", 0x20AC, 3, true},
        {"\xED\x9F\xBF", 0xD7FF, 3, true},  // just below the surrogates
        {"\xEE\x80\x80", 0xE000, 3, true},  // just above them
        {"\xEF\xBF\xBF", 0xFFFF, 3, true},
        {"\xF0\x90\x80\x80", 0x10000, 4, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\xC3\xA9xyz", 0xE9, 2, true},  // stops at the end of the character
        // Overlong forms.
        {"\xC0\xAF", 0, 1, false},
        {"\xC1\xBF", 0, 1, false},
        {"\xE0\x80\xAF", 0, 1, false},
        {"\xE0\x9F\xBF", 0, 1, false},
        {"\xF0\x80\x80\xAF", 0, 1, false},
        {"\xF0\x8F\xBF\xBF", 0, 1, false},
        // Surrogates.
        {"\xED\xA0\x80", 0, 1, false},
        {"\xED\xBF\xBF", 0, 1, false},
        // Above U+10FFFF, and lead bytes that can only start such values.
        {"\xF4\x90\x80\x80", 0, 1, false},
        {"\xF5\x80\x80\x80", 0, 1, false},
        {"\xF8\x88\x80\x80\x80", 0, 1, false},
        {"\xFF", 0, 1, false},
        // Truncated, at the end of the text or cut by a non-continuation byte.
        {"\xC3", 0, 1, false},
        {"\xE2\x82", 0, 1, false},
        {"\xF0\x9F\x98", 0, 1, false},
        {"\xC3x", 0, 1, false},
        {"\xE2\x82x", 0, 1, false},
        {"\xF0\x9F\x98x", 0, 1, false},
        {"\xE2\xC3\xA9", 0, 1, false},
        // A continuation byte with no lead.
        {"\x80", 0, 1, false},
        {"\xBF\x80", 0, 1, false},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const Utf8Unit unit = decodeUtf8(c.bytes, 0);
        EXPECT_EQ(unit.valid, c.valid);
        EXPECT_EQ(unit.length, c.length);
        if (c.valid) {
            EXPECT_EQ(unit.codePoint, c.codePoint);
        }
    }
}

TEST(DecodeUtf8, ReadsAtAnOffsetWithoutLookingPastTheText) {
    const std::string text = "a\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(decodeUtf8(text, 1).codePoint, 0x20AC);
    EXPECT_EQ(decodeUtf8(text, 4).codePoint, 0x1F600);
    EXPECT_FALSE(decodeUtf8(text, 2).valid);  // inside the euro sign

    // The view ends inside a character even though the bytes go on.
    const std::string_view cut = std::string_view(text).substr(0, 7);
    const Utf8Unit unit = decodeUtf8(cut, 4);
    EXPECT_FALSE(unit.valid);
    EXPECT_EQ(unit.length, 1u);
}

// Independent of the decoder: the well-formed encoding of a scalar value, or
// nothing for surrogates and values above U+10FFFF.
std::string encode(char32_t c) {
    std::string out;
    auto put = [&](unsigned value) { out += static_cast<char>(value); };
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | (c >> 6));
        put(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
        // no encoding
    } else if (c < 0x10000) {
        put(0xE0 | (c >> 12));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
        put(0xF0 | (c >> 18));
        put(0x80 | ((c >> 12) & 0x3F));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(DecodeUtf8, ReadsEveryScalarValue) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const std::string bytes = encode(c);
        if (bytes.empty()) {
            continue;
        }
        const Utf8Unit unit = decodeUtf8(bytes, 0);
        if (!unit.valid || unit.codePoint != c || unit.length != bytes.size()) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
            return;
        }
    }
}

// Every choice of the first three bytes after a non-ASCII lead, followed by
// a continuation byte: whatever is accepted must be exactly the encoding of
// what it decodes to, which leaves no room for overlong forms, surrogates or
// values too large.
TEST(DecodeUtf8, AcceptsOnlyTheOneEncodingOfEachValue) {
    std::string bytes = "...\x80";
    for (unsigned prefix = 0x80'0000; prefix < 0x100'0000; ++prefix) {
        bytes[0] = static_cast<char>(prefix >> 16);
        bytes[1] = static_cast<char>(prefix >> 8);
        bytes[2] = static_cast<char>(prefix);
        const Utf8Unit unit = decodeUtf8(bytes, 0);
        const bool consistent = unit.valid ? encode(unit.codePoint) == bytes.substr(0, unit.length)
                                           : unit.length == 1;
        if (!consistent) {
            ADD_FAILURE() << testing::PrintToString(bytes);
            return;
        }
    }
}

TEST(IsValidUtf8, AcceptsOnlyWellFormedText) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"going away", true},
        {"d\xC3\xA9j\xC3\xA0 vu \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {std::string("nul\0inside", 10), true},
        {"\xF4\x8F\xBF\xBF", true},
        {"caf\xC3", false},              // truncated at the end
        {"caf\xC3 ok", false},           // truncated in the middle
        {"\xC0\xAF", false},
        {"ok\xE0\x80\xAF", false},
        {"\xED\xA0\x80\xED\xB0\x80", false},  // a surrogate pair spelled out
        {"\xF4\x90\x80\x80", false},
        {"\x80tail", false},
        {"text\xFF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(isValidUtf8(c.text), c.valid);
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
