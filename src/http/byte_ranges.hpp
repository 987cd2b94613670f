#pragma once
// The Range request field, byte unit only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;  // never zero

    bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
    enum class Kind {
        malformed,  // not "bytes=" followed by a well-formed, non-empty list
        noOverlap,  // well-formed, but no range touches the content
        ranges,     // the ranges that touch the content, in the order asked
    };
    Kind kind = Kind::malformed;
    std::vector<ByteRange> ranges;
};

// Resolves a Range field value against content of `size` bytes: last
// positions past the end are cut to the end, suffix ranges ("-N") count from
// the end, and ranges that start at or past the end (or a suffix of zero
// bytes) are dropped as not overlapping. Whitespace around list elements and
// numbers is allowed.
RangeRequest parseByteRanges(std::string_view field, std::uint64_t size);

// Sum of the ranges' lengths, saturating instead of wrapping.
std::uint64_t totalLength(const std::vector<ByteRange>& ranges);

// "bytes first-last/size".
std::string contentRange(const ByteRange& range, std::uint64_t size);

} // namespace skarnveld
