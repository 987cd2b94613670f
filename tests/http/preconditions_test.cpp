/*
 * Checks how conditional request headers decide a reply when the server knows a modification time
 * but no entity tags. The fields helper builds the input that evaluatePreconditions and
 * ifRangeHolds take together with the optional file time. Tables then pin the precedence of the
 * headers, the comparison by whole seconds and the treatment of unreadable values. The last test
 * covers the wildcard search in entity tag lists by itself.
 */
#include "http/preconditions.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {

// Sat, 06 May 2023 07:08:09 GMT and its neighbours.
constexpr std::int64_t fileTime = 1683356889;
// The three dates lie one second apart around fileTime, so each comparison is tested exactly at
// its boundary.
constexpr const char* sameSecond = "Sat, 06 May 2023 07:08:09 GMT";
constexpr const char* secondBefore = "Sat, 06 May 2023 07:08:08 GMT";
constexpr const char* secondAfter = "Sat, 06 May 2023 07:08:10 GMT";

// The parameters stand in the order in which the headers are evaluated, with If-Range last. An
// empty value stands for a header that was not sent, so a case can pass "" to skip one.
ConditionalFields fields(bool getOrHead, std::string_view ifMatch = {}, std::string_view ifUnmodifiedSince = {},
                         std::string_view ifNoneMatch = {}, std::string_view ifModifiedSince = {},
                         std::string_view ifRange = {}) {
    ConditionalFields result;
    result.getOrHead = getOrHead;
    result.ifMatch = ifMatch;
    result.ifUnmodifiedSince = ifUnmodifiedSince;
    result.ifNoneMatch = ifNoneMatch;
    result.ifModifiedSince = ifModifiedSince;
    result.ifRange = ifRange;
    return result;
}

// With no entity tag to compare, a listed tag never matches: If-Match succeeds only through "*",
// and If-None-Match with plain tags lets the request proceed. Even then If-None-Match switches
// If-Modified-Since off, just as If-Match does with If-Unmodified-Since. A date that cannot be
// read, or a file without a time, makes the date condition count as absent.
TEST(Preconditions, EvaluationOrderWithoutEntityTags) {
    using P = Precondition;
    struct Case {
        const char* what;
        ConditionalFields fields;
        std::optional<std::int64_t> modified;
        Precondition expected;
    } cases[] = {
        {"nothing", fields(true), fileTime, P::proceed},
        {"If-Match *", fields(true, "*"), fileTime, P::proceed},
        {"If-Match after a tag", fields(true, "\"a\", *"), fileTime, P::proceed},
        {"If-Match tag", fields(true, "\"a\""), fileTime, P::failed},
        {"If-Match malformed", fields(true, "a, *"), fileTime, P::failed},
        {"If-Match beats If-Unmodified-Since", fields(true, "*", secondBefore), fileTime, P::proceed},
        {"If-Unmodified-Since same second", fields(true, "", sameSecond), fileTime, P::proceed},
        {"If-Unmodified-Since earlier", fields(true, "", secondBefore), fileTime, P::failed},
        {"If-Unmodified-Since unreadable", fields(true, "", "yesterday"), fileTime, P::proceed},
        {"If-Unmodified-Since without time", fields(true, "", secondBefore), std::nullopt, P::proceed},
        {"If-None-Match * GET", fields(true, "", "", "*"), fileTime, P::notModified},
        {"If-None-Match * POST", fields(false, "", "", "*"), fileTime, P::failed},
        {"If-None-Match tag", fields(true, "", "", "\"a\", W/\"b\""), fileTime, P::proceed},
        {"If-None-Match beats If-Modified-Since", fields(true, "", "", "\"a\"", sameSecond), fileTime, P::proceed},
        {"If-Modified-Since same second", fields(true, "", "", "", sameSecond), fileTime, P::notModified},
        {"If-Modified-Since later", fields(true, "", "", "", secondAfter), fileTime, P::notModified},
        {"If-Modified-Since earlier", fields(true, "", "", "", secondBefore), fileTime, P::proceed},
        {"If-Modified-Since for POST", fields(false, "", "", "", sameSecond), fileTime, P::proceed},
        {"If-Modified-Since without time", fields(true, "", "", "", sameSecond), std::nullopt, P::proceed},
        {"If-Modified-Since RFC 850", fields(true, "", "", "", "Saturday, 06-May-23 07:08:09 GMT"), fileTime,
         P::notModified},
        {"If-Modified-Since asctime", fields(true, "", "", "", "Sat May  6 07:08:09 2023"), fileTime, P::notModified},
        {"failed If-Match before If-None-Match", fields(true, "\"a\"", "", "*"), fileTime, P::failed},
    };
    for (const auto& c : cases) EXPECT_EQ(evaluatePreconditions(c.fields, c.modified), c.expected) << c.what;
}

// If-Range asks for the exact second: with fileTime at 07:08:09, both 07:08:08 and 07:08:10 fail.
// An absent header holds, and for methods other than GET and HEAD the header is ignored, so even
// an entity tag holds there.
TEST(Preconditions, IfRange) {
    struct Case {
        const char* what;
        bool getOrHead;
        const char* ifRange;
        std::optional<std::int64_t> modified;
        bool holds;
    } cases[] = {
        {"absent", true, "", fileTime, true},
        {"equal date", true, sameSecond, fileTime, true},
        {"earlier date", true, secondBefore, fileTime, false},
        {"later date", true, secondAfter, fileTime, false},
        {"entity tag", true, "\"abc\"", fileTime, false},
        {"weak entity tag", true, "W/\"abc\"", fileTime, false},
        {"garbage", true, "soon", fileTime, false},
        {"no time to compare", true, sameSecond, std::nullopt, false},
        {"not GET or HEAD", false, "\"abc\"", fileTime, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ifRangeHolds(fields(c.getOrHead, {}, {}, {}, {}, c.ifRange), c.modified), c.holds) << c.what;
    }
}

TEST(Preconditions, EntityTagLists) {
    // Empty elements before the star are skipped, and a star directly behind a closing quote
    // counts too.
    for (const char* list : {"*", " * ", ",,*", "\"a\",*", "\"a\" , W/\"b\", *", "\"a\"*"})
        EXPECT_TRUE(entityTagListHasWildcard(list)) << list;
    // A malformed element ends the search, so the star after the unquoted a is not found; in the
    // unterminated "a, * the star belongs to the open tag.
    for (const char* list : {"", "\"a\"", "\"a\", W/\"b\"", "a, *", "\"a, *", "W/*", "\"a\"\x7F, *"})
        EXPECT_FALSE(entityTagListHasWildcard(list)) << list;
}

} // namespace
} // namespace skarnveld
