/*
 * Runs parseAllowList over a table of inputs and compares both the entries and the description
 * with what the row expects.
 */
#include "allow_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {
namespace {

struct AllowCase {
    std::string text;
    std::vector<std::string> entries;
    std::string description;
};

TEST(ParseAllowList, SplitsTrimsAndDescribes) {
    // Empty pieces are dropped and outer white space trimmed, so " Alpha , beta,, gamma " yields
    // three entries. White space includes U+3000 and U+00A0, written as UTF-8 bytes. Repeats and
    // letter case survive, and with no entries left the description is "any host".
    const std::vector<AllowCase> cases = {
        {"", {}, "any host"},
        {",, ,\t,", {}, "any host"},
        {"\xE3\x80\x80,\xC2\xA0", {}, "any host"},
        {"example.com", {"example.com"}, "allow example.com"},
        {" Alpha , beta,, gamma ", {"Alpha", "beta", "gamma"}, "allow Alpha,beta,gamma"},
        {"a,a", {"a", "a"}, "allow a,a"},
        {"Example.COM,example.com", {"Example.COM", "example.com"},
         "allow Example.COM,example.com"},
        // Entries are not checked, and inner white space stays.
        {"host:80, [::1] ,a b", {"host:80", "[::1]", "a b"}, "allow host:80,[::1],a b"},
        {"\xE3\x80\x80wide\xC2\xA0,\r\nnext\t", {"wide", "next"}, "allow wide,next"},
    };
    for (const AllowCase& c : cases) {
        SCOPED_TRACE(c.text);
        const AllowList list = parseAllowList(c.text);
        EXPECT_EQ(list.entries, c.entries);
        EXPECT_EQ(list.description, c.description);
    }
}

} // namespace
} // namespace skarnveld
