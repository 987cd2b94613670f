/*
 * Checks which bytes percentEncodePath keeps and which it escapes, then uses percentDecode to undo
 * it.
 */
#include "http/percent_encode.hpp"

#include "http/percent_decode.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {

TEST(PercentEncode, KeepsThePathSafeSetAndEscapesEveryOtherByte) {
    EXPECT_EQ(percentEncodePath("AZaz09-_.~$&+,/:;=@"), "AZaz09-_.~$&+,/:;=@");
    EXPECT_EQ(percentEncodePath(" !\"#%'()*<>?[\\]^`{|}"),
              "%20%21%22%23%25%27%28%29%2A%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D");
    // The explicit length is needed because the leading NUL would otherwise end the string.
    EXPECT_EQ(percentEncodePath(std::string("\x00\x1F\x7F", 3)), "%00%1F%7F");
    EXPECT_EQ(percentEncodePath("\xC3\xBC\xFF"), "%C3%BC%FF");
}

TEST(PercentEncode, EveryByteSurvivesTheWayBack) {
    std::string all;
    // The counter is an int because an 8-bit one could never reach 256.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_EQ(percentDecode(percentEncodePath(all)), all);
}

} // namespace
} // namespace skarnveld
