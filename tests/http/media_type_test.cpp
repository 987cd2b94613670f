/*
 * Feeds header values to parseMediaType and checks the normalised type and parameters, or the
 * refusal of malformed input.
 */
#include "http/media_type.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {

TEST(MediaType, ReadsTypeAndParameters) {
    auto plain = parseMediaType("Text/CSS");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->type, "text/css");
    EXPECT_TRUE(plain->parameters.empty());

    // Outer blanks and a closing semicolon are allowed, and the quotes are not part of the value.
    auto withParameters = parseMediaType(" text/plain ; Charset=\"utf-8\";format=flowed; ");
    ASSERT_TRUE(withParameters);
    EXPECT_EQ(withParameters->type, "text/plain");
    using Parameters = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(withParameters->parameters, (Parameters{{"charset", "utf-8"}, {"format", "flowed"}}));
    EXPECT_TRUE(withParameters->hasParameter("CHARSET"));
    EXPECT_FALSE(withParameters->hasParameter("delsp"));

    // Within quotes a backslash keeps the next quote as text and a semicolon does not end the
    // value.
    auto quoted = parseMediaType("a/b; x=\"q\\\"uo;ted\"");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->parameters.at(0).second, "q\"uo;ted");
}

TEST(MediaType, RejectsWhatIsNoMediaType) {
    // "a=1; A=2" is refused as a duplicate, since names are compared without case.
    for (const char* text : {"", "text", "text/", "/plain", "text/pla in", "text/plain;charset", "text/plain; =x",
                             "text/plain; a=", "text/plain; a=\"open", "text/plain; a=1; A=2", "text/plain, text/css",
                             "te(xt/plain", "text/plain; a=b c"})
        EXPECT_FALSE(parseMediaType(text)) << text;
}

} // namespace
} // namespace skarnveld
