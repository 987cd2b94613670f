#include "http/request_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace skarnveld {
namespace {

struct TargetCase {
    std::string_view target;
    std::string_view path;
    std::string_view rawQuery;
};

TEST(ParseRequestTarget, OriginAndAbsoluteFormGivePathAndQuery)
{
    const TargetCase cases[] = {
        // Origin form.
        {"/", "/", ""},
        {"/a/b", "/a/b", ""},
        {"/a/b?x=1", "/a/b", "x=1"},
        {"/a?", "/a", ""},
        {"/a?b?c", "/a", "b?c"},
        {"/a?x=1#frag", "/a", "x=1"},
        {"/a#frag?x=1", "/a", ""},
        {"/a#", "/a", ""},
        {"/%70ing", "/ping", ""},
        {"/a%20b+c", "/a b+c", ""},
        {"/a%2Fb", "/a/b", ""},
        {"/to/h%3A80", "/to/h:80", ""},
        {"/to/h%253A80", "/to/h%3A80", ""},
        // The query is passed on undecoded, so a bad escape there is harmless.
        {"/a?x=%zz&y=%41", "/a", "x=%zz&y=%41"},
        {"//x", "//x", ""},
        // Absolute form: the scheme and authority are dropped.
        {"http://host/a/b?x=1", "/a/b", "x=1"},
        {"https://host:8443/a", "/a", ""},
        {"http://host", "/", ""},
        {"http://host?x=1", "/", "x=1"},
        {"http://host#frag", "/", ""},
        {"HTTP://host/A", "/A", ""},
        {"hTtPs://host/%41%2f", "/A/", ""},
        {"http://user@host:80/p?q#f", "/p", "q"},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(std::string(c.target));
        std::optional<RequestTarget> result = parseRequestTarget(c.target);
        EXPECT_TRUE(result.has_value());
        if (!result) continue;  // the later cases still run
        EXPECT_EQ(result->path, c.path);
        EXPECT_EQ(result->rawQuery, c.rawQuery);
    }
}

// An absolute target needs http or https, "://" and a host that is not empty. In "/a%4?x=1" the
// escape is not completed from the query behind it.
TEST(ParseRequestTarget, RefusesOtherFormsAndBadPathEscapes)
{
    const std::string_view cases[] = {
        "",
        "*",
        "foo",
        "a/b",
        "?x=1",
        "http:/host/a",
        "http//host/a",
        "ftp://host/a",
        "ws://host/a",
        "httpx://host/a",
        "host:80",
        "http:///a",
        "https://",
        "/a%zz",
        "/a%",
        "/a%4?x=1",
        "http://host/%g0",
    };
    for (std::string_view target : cases) {
        SCOPED_TRACE(std::string(target));
        EXPECT_FALSE(parseRequestTarget(target).has_value());
    }
}

} // namespace
} // namespace skarnveld
