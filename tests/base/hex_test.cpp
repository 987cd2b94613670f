#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {

TEST(Hex, EveryDigitReadsBackInEitherCase) {
    for (unsigned value = 0; value < 16; ++value) {
        for (auto letters : {HexLetters::lower, HexLetters::upper}) {
            char digit = hexDigit(value, letters);
            EXPECT_EQ(hexDigitValue(digit), static_cast<int>(value)) << digit;
        }
    }
    EXPECT_EQ(hexDigit(0xA), 'a');
    EXPECT_EQ(hexDigit(0xF, HexLetters::upper), 'F');
    EXPECT_EQ(hexDigit(0x1C), 'c');  // the low four bits only
}

TEST(Hex, OnlyDigitsHaveAValue) {
    // The characters either side of each range of digits.
    for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xC0'}) EXPECT_EQ(hexDigitValue(c), -1) << int(c);
}

TEST(Hex, AppendsTheLowDigitsMostSignificantFirst) {
    struct Case {
        std::uint64_t value;
        int digits;
        HexLetters letters;
        const char* text;
    } cases[] = {
        {0x7, 2, HexLetters::lower, "07"},
        {0xAB, 2, HexLetters::upper, "AB"},
        {0x1F600, 8, HexLetters::lower, "0001f600"},
        {0x1234, 2, HexLetters::lower, "34"},
        {0xFEDCBA9876543210, 16, HexLetters::lower, "fedcba9876543210"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        appendHex(out, c.value, c.digits, c.letters);
        EXPECT_EQ(out, std::string("x") + c.text) << c.text;
    }
}

} // namespace
} // namespace skarnveld
