/*
 * Checks joining a host and port into one address and splitting it again, by tables of texts.
 * Ports are handled as text, so "-1" passes both ways.
 */
#include "net/host_port.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {

// A colon alone decides: "host:80" is bracketed though it is no IPv6 address, and "[::1]" is
// bracketed again.
TEST(JoinHostPort, BracketsHostsThatHoldAColon) {
    struct Case {
        const char* host;
        const char* port;
        const char* joined;
    } cases[] = {
        {"0.0.0.0", "11496", "0.0.0.0:11496"},
        {"::", "11496", "[::]:11496"},
        {"", "11496", ":11496"},
        {"fe80::1%3", "11496", "[fe80::1%3]:11496"},
        {"[::1]", "0", "[[::1]]:0"},
        {"host:80", "-1", "[host:80]:-1"},
        {"gamehost", "3000", "gamehost:3000"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinHostPort(c.host, c.port), c.joined);
}

// Splitting does not undo every join: "[[::1]]:0" is refused. So are a second colon outside
// brackets, text between the bracket and the port, a bracket left open and a missing port.
TEST(SplitHostPort, AcceptsJoinedFormsAndRefusesTheRest) {
    struct Case {
        const char* address;
        bool ok;
        const char* host;
        const char* port;
    } cases[] = {
        {"0.0.0.0:11496", true, "0.0.0.0", "11496"},
        {"[::]:0", true, "::", "0"},
        {":80", true, "", "80"},
        {"[fe80::1%3]:1", true, "fe80::1%3", "1"},
        {"localhost:-1", true, "localhost", "-1"},
        {"[[::1]]:0", false, "", ""},
        {"[host:80]:0", true, "host:80", "0"},
        {"a:b:0", false, "", ""},
        {"nocolon", false, "", ""},
        {"[::1]", false, "", ""},
        {"[::1]x:0", false, "", ""},
        {"[::1:0", false, "", ""},
    };
    for (const auto& c : cases) {
        auto split = splitHostPort(c.address);
        ASSERT_EQ(split.value.has_value(), c.ok) << c.address;
        // A refused address has no value to look into, only an error text.
        if (c.ok) {
            EXPECT_EQ(split.value->host, c.host) << c.address;
            EXPECT_EQ(split.value->port, c.port) << c.address;
        } else {
            EXPECT_FALSE(split.error.empty()) << c.address;
        }
    }
}

} // namespace
} // namespace skarnveld
