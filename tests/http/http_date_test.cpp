/*
 * Checks the HTTP date conversions in both directions against tables that pair a text with its
 * Unix seconds. httpDate writes one fixed form, while parseHttpDate reads three and answers
 * std::nullopt for other text. A final round trip ties the two together.
 */
#include "http/http_date.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
    struct Case {
        std::time_t when;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
    };
    for (const auto& c : cases) EXPECT_EQ(httpDate(c.when), c.text);
}

// The asctime form pads a one-digit day with a space; day 16 in place of day 6 adds 864000
// seconds, ten days.
TEST(HttpDate, ParsesTheThreeFormsAndRejectsTheRest) {
    struct Case {
        const char* text;
        // Zero is a real result, the epoch, so a refusal has to be std::nullopt.
        std::optional<std::time_t> when;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 16 08:49:37 1994", 784975777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Friday, 31-Dec-49 23:59:59 GMT", 2524607999},  // two-digit years below 70 are 20xx
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},    // the weekday is not checked against the date
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
        {"Sonntag, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"784111777", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.when) << c.text;
    // 1683356889 is Sat, 06 May 2023 07:08:09 GMT.
    EXPECT_EQ(parseHttpDate(httpDate(1683356889)), 1683356889);
}

} // namespace
} // namespace skarnveld
