/*
 * Checks sha1 against fixed digests and against OpenSSL's SHA1 run on the same bytes. Digests are
 * compared as hex text, so a failed check prints something readable. The inputs go from known
 * strings, through lengths chosen around the block size, to pseudo-random data.
 */
#include "wsconn/sha1.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace skarnveld {
namespace {

// High nibble first, two characters a byte: 0xA9 becomes "a9". The digits are lowercase because
// the expected digests are compared as text.
std::string toHex(const std::array<std::uint8_t, 20>& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : digest) {
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

std::array<std::uint8_t, 20> referenceSha1(const std::string& data) {
    std::array<std::uint8_t, 20> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return digest;
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

TEST(Sha1, MatchesPublishedDigests) {
    struct Case {
        std::string input;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {repeated("0123456701234567012345670123456701234567012345670123456701234567", 10),
         "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input of " + std::to_string(c.input.size()) + " bytes");
        EXPECT_EQ(toHex(sha1(c.input)), c.digest);
    }
}

// Where the padding needs one block or two, and where the data fills whole
// blocks, an off-by-one shows.
TEST(Sha1, AgreesWithLibcryptoAroundBlockBoundaries) {
    // The padding takes at least 9 bytes, a marker and an 8-byte length: 55 + 9 = 64 fills one
    // block, 56 needs a second. 119 and 120 repeat that one block later.
    const std::size_t lengths[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129};
    for (std::size_t length : lengths) {
        SCOPED_TRACE(length);
        std::string data(length, '\0');
        for (std::size_t i = 0; i < length; ++i) {
            // The cast keeps the low byte: i = 0 gives 0xA5, i = 13 gives 0x00, so zero bytes
            // occur inside the data as well.
            data[i] = static_cast<char>(i * 7 + 0xA5);  // high bits set too
        }
        EXPECT_EQ(toHex(sha1(data)), toHex(referenceSha1(data)));
    }
}

TEST(Sha1, AgreesWithLibcryptoOnRandomInput) {
    // A fixed seed repeats the same inputs on each run with the same standard library; another
    // library's distributions may map the numbers differently.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> lengthOf(0, 300);
    // Drawn as int because the standard does not allow character-sized types for this
    // distribution.
    std::uniform_int_distribution<int> byteOf(0, 255);
    for (int round = 0; round < 200; ++round) {
        std::string data(lengthOf(random), '\0');
        for (char& c : data) {
            c = static_cast<char>(byteOf(random));
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(data.size()) +
                     " bytes");
        EXPECT_EQ(toHex(sha1(data)), toHex(referenceSha1(data)));
    }
}

} // namespace
} // namespace skarnveld
