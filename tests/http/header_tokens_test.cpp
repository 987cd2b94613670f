#include "http/header_tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skarnveld {
namespace {

struct LineCase {
    std::string_view line;
    bool found;
};

TEST(FieldLineHasToken, ReadsCommaSeparatedTokensUpToTheFirstMalformedElement)
{
    const LineCase cases[] = {
        {"upgrade", true},
        {"Upgrade", true},
        {"UPGRADE", true},
        {"keep-alive, Upgrade", true},
        {"keep-alive,Upgrade", true},
        {"keep-alive, Upgrade, close", true},
        {"Upgrade , close", true},
        {"\tkeep-alive\t,\tupgrade\t", true},
        {"  upgrade  ", true},
        {"upgrade,", true},
        {"a!#$%&'*+-.^_`|~z, upgrade", true},
        {"", false},
        {" \t ", false},
        {"keep-alive", false},
        {"keep-alive,", false},
        {"upgrades", false},
        {"upgrad", false},
        {"x-upgrade", false},
        {"upgrade-x", false},
        // A malformed element ends the reading: neither it nor anything
        // after it counts.
        {"Upgrade;x", false},
        {"Upgrade ;x", false},
        {"keep-alive, Upgrade;x", false},
        {"keep-alive;a=b, upgrade", false},
        {", upgrade", false},
        {"a,,upgrade", false},
        {"a, ,upgrade", false},
        {"keep-alive upgrade", false},
        {"upgrade x", false},
        {"\"upgrade\"", false},
        {"foo/bar, upgrade", false},
        {"(c) upgrade", false},
        {"upgrade\v", false},
        {"keep-alive\r\n, upgrade", false},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
        EXPECT_EQ(fieldLineHasToken(c.line, "upgrade"), c.found);
    }
}

TEST(FieldLineHasToken, WantedTokenIsCaseInsensitiveToo)
{
    EXPECT_TRUE(fieldLineHasToken("websocket", "WebSocket"));
    EXPECT_TRUE(fieldLineHasToken("WEBSOCKET", "websocket"));
    // A wanted token that is merely a prefix of the one in the line must not match.
    EXPECT_FALSE(fieldLineHasToken("websocket", "websocke"));
}

// Every line of the asked-for name counts, each read on its own: a line
// that cannot be read loses its tokens but reaches into no other line.
TEST(HeaderHasToken, ReadsEveryLineOfTheNameEachOnItsOwn)
{
    const std::vector<std::pair<std::string_view, std::string_view>> mixed = {
        {"Connection", "keep-alive"}, {"X-Other", "upgrade"}, {"connection", "close;x, upgrade"},
        {"CONNECTION", "Upgrade"},    {"Upgrade", "WebSocket"},
    };
    const std::vector<std::pair<std::string_view, std::string_view>> spoiltFirst = {
        {"Connection", "keep-alive, upgrade;x"}, {"connection", "close"},
    };
    const std::vector<std::pair<std::string_view, std::string_view>> longerNames = {
        {"X-Connection", "upgrade"}, {"Connections", "upgrade"},
    };
    struct Case {
        const std::vector<std::pair<std::string_view, std::string_view>>* lines;
        std::string_view name;
        std::string_view token;
        bool has;
    } cases[] = {
        // "upgrade" on the spoilt third line is lost, but the fourth has it.
        {&mixed, "Connection", "upgrade", true},
        {&mixed, "connection", "keep-alive", true},
        {&mixed, "cOnNeCtIoN", "UPGRADE", true},
        {&mixed, "upgrade", "websocket", true},
        {&mixed, "Connection", "close", false},
        {&mixed, "Connection", "websocket", false},
        {&mixed, "Upgrade", "upgrade", false},
        {&mixed, "Sec-WebSocket-Version", "13", false},
        {&spoiltFirst, "Connection", "upgrade", false},
        {&spoiltFirst, "Connection", "close", true},
        // The name must match whole.
        {&longerNames, "Connection", "upgrade", false},
    };
    for (const auto& c : cases) {
        RequestHead fields;
        for (const auto& [name, value] : *c.lines) fields.addField(name, value);
        EXPECT_EQ(headerHasToken(fields, c.name, c.token), c.has) << c.name << ": " << c.token;
    }
}

// Version 11 stays open unless told otherwise, version 10 closes unless "keep-alive" is present.
// In both, "close" on any line wins over "keep-alive" on another. A malformed line also closes:
// {"keep-alive;x", "upgrade"} ends the connection although its second line is fine.
TEST(KeepsConnectionOpen, FollowsVersionAndConnectionLinesAndClosesOnLinesItCannotRead)
{
    struct Case {
        unsigned version;
        std::vector<std::string_view> connectionLines;
        bool open;
    } cases[] = {
        {11, {}, true},
        {11, {"keep-alive"}, true},
        {11, {"Upgrade"}, true},
        {11, {"close"}, false},
        {11, {"keep-alive", "Close"}, false},
        {11, {"upgrade, close,"}, false},
        {11, {"keep-alive;x"}, false},
        {11, {"upgrade;q=1"}, false},
        {11, {"\"upgrade\""}, false},
        {11, {"up grade"}, false},
        {11, {"keep-alive,,upgrade"}, false},
        {11, {"keep-alive;x", "upgrade"}, false},
        {10, {}, false},
        {10, {"keep-alive"}, true},
        {10, {"Keep-Alive, upgrade"}, true},
        {10, {"keep-alive", "close"}, false},
        {10, {"keep-alive", "x;y"}, false},
    };
    for (const auto& c : cases) {
        RequestHead header;
        header.setRequestLine("GET", "/", c.version);
        std::string described = std::to_string(c.version);
        for (auto line : c.connectionLines) {
            // Each entry becomes a separate Connection field, so the cases with two entries test
            // that lines are combined.
            header.addField("Connection", line);
            described += " | " + std::string(line);
        }
        EXPECT_EQ(keepsConnectionOpen(header), c.open) << described;
    }
}

} // namespace
} // namespace skarnveld
