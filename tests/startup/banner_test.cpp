#include "startup/banner.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Banner, IsTheFiveLinesByteForByte) {
    std::string expected = "\n"
                           "  ┌" + repeat("─", 47) + "┐\n"
                           "  │   skarnveld 1.4.0    WebSocket → TCP bridge     │\n"
                           "  │   the browser Varnok client's door to a server │\n"
                           "  └" + repeat("─", 47) + "┘\n";
    EXPECT_EQ(bannerText("1.4.0"), expected);
}

TEST(Banner, VersionPadsToSevenAndALongerOneIsKeptWhole) {
    EXPECT_NE(bannerText("1.4.0").find("skarnveld 1.4.0    WebSocket"), std::string::npos);
    EXPECT_NE(bannerText("10.20.30").find("skarnveld 10.20.30  WebSocket"), std::string::npos);
}

} // namespace
} // namespace skarnveld
