/*
 * Checks base64Encode and base64Decode against fixed vectors, against a list of texts that must be
 * refused, and against each other on random bytes. The decoder answers with an optional, so a
 * refusal and an empty result are different outcomes. The last test joins the encoder with sha1 as
 * the WebSocket handshake does.
 */
#include "wsconn/base64.hpp"

#include "wsconn/sha1.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {
namespace {

using namespace std::string_literals;

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    struct Case {
        std::string plain;
        std::string encoded;
    };
    // The rows walk through the three remainders of length divided by 3. For "f", 0x66 gives the
    // sextets 25 and 32, hence "Zg" and two pad characters.
    const std::vector<Case> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(base64Encode(bytesOf(c.plain)), c.encoded);
        // The empty text must give an optional holding an empty vector; an empty optional would
        // compare unequal here.
        EXPECT_EQ(base64Decode(c.encoded), bytesOf(c.plain));
    }
}

// The whole alphabet in order is the sextets 0..63, which pack into these
// bytes; a misplaced character in either direction shows here.
TEST(Base64, UsesEveryCharacterOfTheAlphabetInPlace) {
    const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::vector<std::uint8_t> bytes = {
        0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f,
        0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f,
        0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7, 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf,
        0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf,
    };
    EXPECT_EQ(base64Encode(bytes), text);
    EXPECT_EQ(base64Decode(text), bytes);
}

TEST(Base64, DecodeRefusesAnythingAnEncoderWouldNotWrite) {
    // The s suffix on one row keeps its NUL, so that text really has four characters. In "Zh=="
    // the h is 33, binary 100001, whose low four bits belong to no byte and must be zero.
    const std::vector<std::string> cases = {
        "Zm9*",
        "Zm9v!A==",
        "Zm-v",            // URL-safe alphabet
        "Zm_v",
        "Zm9\xC3",
        "Zm9\0"s,
        "Zg",              // padding left off
        "Zm8",
        "Zm9vYg",
        "Zg=",
        "===",
        "Z===",
        "====",
        "Zm9v====",
        "Zg==Zm9v",        // padding in the middle
        "Zm=v",
        "Z=9v",
        "Zm9v=",
        " Zm9v",           // white space anywhere
        "Zm9v ",
        "Zm9v\r\n",
        "Zm9v\nYmFy",
        "Zm 9",
        "\tZg=",
        "Zh==",            // unused bits not zero: "Zg==" is the only spelling
        "Zm9=",            // likewise "Zm8="
        "Zm9vYmF=",
        "dGhlIHNhbXBsZSBub25jZR==",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(base64Decode(text).has_value());
    }
}

TEST(Base64, RandomBytesSurviveTheRoundTrip) {
    std::mt19937 random(4648);
    // The distribution is over int because the standard does not define it for 8-bit types.
    std::uniform_int_distribution<int> byteOf(0, 255);
    for (std::size_t length = 0; length <= 100; ++length) {
        std::vector<std::uint8_t> bytes(length);
        for (std::uint8_t& byte : bytes) {
            byte = static_cast<std::uint8_t>(byteOf(random));
        }
        SCOPED_TRACE(length);
        const std::string text = base64Encode(bytes);
        // Each started group of three bytes costs four characters: length 4 gives 6 / 3 * 4 = 8.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(base64Decode(text), bytes);
    }
}

TEST(Base64, ComputesTheHandshakeAcceptValue) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    EXPECT_EQ(base64Decode(key).value().size(), 16u);
    // The hash runs over the key's text, not over its 16 decoded bytes.
    EXPECT_EQ(base64Encode(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

} // namespace
} // namespace skarnveld
