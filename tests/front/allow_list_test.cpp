#include "front/allow_list.hpp"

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

struct MatchCase {
    std::vector<std::string> list;
    std::string host;
    bool allowed;
};

void expectMatches(const std::vector<MatchCase>& cases) {
    for (const MatchCase& c : cases) {
        EXPECT_EQ(hostAllowed(c.list, c.host), c.allowed)
            << testing::PrintToString(c.list) << " vs " << testing::PrintToString(c.host);
    }
}

TEST(HostAllowed, AnEntryMustEqualTheWholeHostIgnoringAsciiCase) {
    const std::vector<std::string> names = {"Alpha", "beta", "gamma"};
    expectMatches({
        {{}, "gamehost", true}, {{}, "10.0.0.5", true}, {{}, "x", true},
        {names, "alpha", true}, {names, "ALPHA", true}, {names, "Alpha", true},
        {names, "Gamma", true}, {names, "BETA", true}, {names, "delta", false},
        {names, "alph", false}, {names, "alphax", false}, {names, "xalpha", false},
        {names, "alpha.com", false}, {names, "beta.", false}, {names, "", false},
        // Entries are not patterns.
        {{"alpha:80"}, "alpha", false},
        {{"alpha."}, "alpha", false},
        {{"alpha"}, "alpha.", false},
        {{"example.com"}, "www.example.com", false},
        {{"www.example.com"}, "example.com", false},
        {{"*.example.com"}, "www.example.com", false},
        {{"10.0.0.5"}, "10.0.0.5", true},
        {{"10.0.0.5"}, "localhost", false},
        {{"127.0.0.1"}, "localhost", false},
        {{"10.0.0.0/8"}, "10.0.0.5", false},
        // Entries that match nothing do not stop a later one from matching.
        {{"\xE2\x84\xAA", "caf\xC3\xA9", "x:1", "target"}, "TARGET", true},
        {{"\xE2\x84\xAA", "caf\xC3\xA9", "x:1", "target"}, "targets", false},
    });
}

TEST(HostAllowed, SimpleCaseFoldingOutsideAscii) {
    const std::string kelvin = "\xE2\x84\xAA";  // U+212A KELVIN SIGN
    const std::string longS = "\xC5\xBF";       // U+017F LATIN SMALL LETTER LONG S
    expectMatches({
        {{kelvin + "ey"}, "key", true},
        {{kelvin + "ey"}, "Key", true},
        {{kelvin + "EY"}, "KEY", true},
        {{kelvin + "ey"}, "hey", false},
        {{kelvin + "ey"}, "ey", false},
        {{"ho" + longS + "t"}, "host", true},
        {{"ho" + longS + "t"}, "HOST", true},
        {{"ho" + longS + "t"}, "hot", false},
        {{"ho" + longS + longS + "t"}, "hosst", true},
        {{kelvin}, "k", true},
        {{kelvin}, "kk", false},
        {{"\xE2\x84"}, "k", false},             // truncated KELVIN SIGN
        {{"\xE2\x84\xAA\xAA"}, "k", false},     // trailing junk after it
        {{"\xEF\xBD\x8B" "ey"}, "key", false},  // U+FF4B FULLWIDTH SMALL K
        {{"\xC4\xB0" "p"}, "ip", false},        // U+0130, no simple folding to i
        {{"\xC4\xB1" "p"}, "ip", false},        // U+0131 DOTLESS I
        {{"\xC3\x9F"}, "ss", false},            // sharp s folds to "ss" only fully
        {{"caf\xC3\xA9"}, "cafe", false},
        // A host byte above 0x7F is never a character, whatever the entry holds.
        {{"\xC3\x83"}, "\xC3", false},          // U+00C3, the byte's own value
        {{"\xC3"}, "\xC3", false},
    });
}

} // namespace
} // namespace skarnveld
