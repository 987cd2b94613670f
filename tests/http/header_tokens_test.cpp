#include "http/header_tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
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
    EXPECT_FALSE(fieldLineHasToken("websocket", "websocke"));
}

TEST(HeaderHasToken, ReadsEveryLineOfTheName)
{
    RequestHead fields;
    fields.addField("Connection", "keep-alive");
    fields.addField("X-Other", "upgrade");
    fields.addField("connection", "close;x, upgrade");
    fields.addField("CONNECTION", "Upgrade");
    fields.addField("Upgrade", "WebSocket");

    // "upgrade" on the spoilt second line is lost, but the third line has it.
    EXPECT_TRUE(headerHasToken(fields, "Connection", "upgrade"));
    EXPECT_TRUE(headerHasToken(fields, "connection", "keep-alive"));
    EXPECT_TRUE(headerHasToken(fields, "cOnNeCtIoN", "UPGRADE"));
    EXPECT_TRUE(headerHasToken(fields, "upgrade", "websocket"));
    EXPECT_FALSE(headerHasToken(fields, "Connection", "close"));
    EXPECT_FALSE(headerHasToken(fields, "Connection", "websocket"));
    EXPECT_FALSE(headerHasToken(fields, "Upgrade", "upgrade"));
    EXPECT_FALSE(headerHasToken(fields, "Sec-WebSocket-Version", "13"));
}

TEST(HeaderHasToken, SpoiltLineDoesNotReachIntoTheNext)
{
    RequestHead fields;
    fields.addField("Connection", "keep-alive, upgrade;x");
    fields.addField("connection", "close");
    EXPECT_FALSE(headerHasToken(fields, "Connection", "upgrade"));
    EXPECT_TRUE(headerHasToken(fields, "Connection", "close"));
}

TEST(HeaderHasToken, NameMustMatchWhole)
{
    RequestHead fields;
    fields.addField("X-Connection", "upgrade");
    fields.addField("Connections", "upgrade");
    EXPECT_FALSE(headerHasToken(fields, "Connection", "upgrade"));
}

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
            header.addField("Connection", line);
            described += " | " + std::string(line);
        }
        EXPECT_EQ(keepsConnectionOpen(header), c.open) << described;
    }
}

} // namespace
} // namespace skarnveld
