#include "http/byte_ranges.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace skarnveld {
namespace {

using Kind = RangeRequest::Kind;

// For "bytes=90-200" of 100 bytes the last position becomes 99, so the length is 99 - 90 + 1 = 10.
// Well-formed fields of which nothing remains give noOverlap, not malformed. The case ending in
// 18446744073709551615, the largest 64-bit value, must be cut to the size before one is added, or
// the length would wrap.
TEST(ByteRanges, ResolvesAgainstTheContentSize) {
    struct Case {
        const char* field;
        std::uint64_t size;
        Kind kind;
        std::vector<ByteRange> ranges;
    } cases[] = {
        {"bytes=0-9", 100, Kind::ranges, {{0, 10}}},
        {"bytes=95-", 100, Kind::ranges, {{95, 5}}},
        {"bytes=-5", 100, Kind::ranges, {{95, 5}}},
        {"bytes=-500", 100, Kind::ranges, {{0, 100}}},        // a suffix longer than the content is all of it
        {"bytes=90-200", 100, Kind::ranges, {{90, 10}}},      // the last position is cut to the end
        {"bytes=99-99", 100, Kind::ranges, {{99, 1}}},
        {"bytes= 0-0 , -1 ,", 100, Kind::ranges, {{0, 1}, {99, 1}}},  // blanks and empty elements
        {"bytes=50-59,0-9", 100, Kind::ranges, {{50, 10}, {0, 10}}},  // the order asked is kept
        {"bytes=0-9,200-300", 100, Kind::ranges, {{0, 10}}},          // a range past the end is dropped
        {"bytes=0-5,3-8", 100, Kind::ranges, {{0, 6}, {3, 6}}},       // overlaps are not merged
        {"bytes=100-", 100, Kind::noOverlap, {}},
        {"bytes=200-300", 100, Kind::noOverlap, {}},
        {"bytes=-0", 100, Kind::noOverlap, {}},
        {"bytes=0-9", 0, Kind::noOverlap, {}},
        {"bytes=-5", 0, Kind::noOverlap, {}},
        {"bytes=0-18446744073709551615", 10, Kind::ranges, {{0, 10}}},
    };
    for (const auto& c : cases) {
        auto result = parseByteRanges(c.field, c.size);
        EXPECT_EQ(result.kind, c.kind) << c.field;
        EXPECT_EQ(result.ranges, c.ranges) << c.field;
    }
}

// One bad element spoils the whole field, as in "bytes=0-9,x". The last number is one more than 64
// bits can hold.
TEST(ByteRanges, MalformedFields) {
    for (const char* field : {"", "bytes", "bytes=", "bytes=,", "Bytes=0-9", "items=0-9", "bytes 0-9", "bytes=abc",
                              "bytes=5", "bytes=-", "bytes=9-5", "bytes=1-2-3", "bytes=+1-2", "bytes=--5",
                              "bytes=0x1-2", "bytes=0-9,x", "bytes=18446744073709551616-"}) {
        EXPECT_EQ(parseByteRanges(field, 100).kind, Kind::malformed) << field;
    }
}

// The summary a reply is framed by, read without storing the ranges, is
// what the ranges themselves come to.
TEST(ByteRanges, SummaryAgreesWithTheRangesParsed) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::pair<const char*, std::uint64_t> fields[] = {
        {"bytes=0-9", 100},          {"bytes=50-59,0-9", 100}, {"bytes= 0-0 , -1 ,", 100},
        {"bytes=0-9,200-300", 100},  {"bytes=200-300", 100},   {"bytes=-5", 0},
        {"bytes=0-9,x", 100},        {"bytes=,", 100},         {"items=0-9", 100},
        {"bytes=0-,0-,0-", max},     {"bytes=0-5,3-8", 100},
    };
    for (const auto& [field, size] : fields) {
        auto parsed = parseByteRanges(field, size);
        auto summary = summarizeByteRanges(field, size);
        EXPECT_EQ(summary.kind, parsed.kind) << field;
        EXPECT_EQ(summary.count, parsed.ranges.size()) << field;
        EXPECT_EQ(summary.totalLength, totalLength(parsed.ranges)) << field;
        if (!parsed.ranges.empty()) {
            EXPECT_EQ(summary.first, parsed.ranges.front()) << field;
        }
    }
}

TEST(ByteRanges, TotalLengthSaturates) {
    EXPECT_EQ(totalLength({}), 0u);
    EXPECT_EQ(totalLength({{0, 60}, {50, 50}}), 110u);
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Plain addition would wrap: max - 1 plus 5 comes out as 3.
    EXPECT_EQ(totalLength({{0, max - 1}, {0, 5}}), max);
}

TEST(ByteRanges, ContentRangeNamesFirstAndLastByte) {
    EXPECT_EQ(contentRange({0, 10}, 100), "bytes 0-9/100");
    EXPECT_EQ(contentRange({99, 1}, 100), "bytes 99-99/100");
}

} // namespace
} // namespace skarnveld
