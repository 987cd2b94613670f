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

} // namespace
} // namespace skarnveld
