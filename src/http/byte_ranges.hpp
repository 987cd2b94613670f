#pragma once
// The Range request field, byte unit only.

#include <cstdint>
#include <optional>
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

// Walks the ranges of a Range field value in the order asked, resolved as
// parseByteRanges resolves them, without storing them: a field of thousands
// of ranges costs nothing beyond the field itself, which is walked again
// where the ranges are needed again.
class ByteRangeCursor {
public:
    ByteRangeCursor(std::string_view field, std::uint64_t size);

    // The next range that touches the content; nothing at the end of the
    // list, or at the first malformed element (then malformed()).
    std::optional<ByteRange> next();
    bool malformed() const { return malformed_; }
    // Whether the list had an element (empty ones between commas aside).
    bool anyElement() const { return anyElement_; }

private:
    std::string_view rest_;
    std::uint64_t size_;
    bool malformed_ = false;
    bool anyElement_ = false;
    bool ended_ = false;
};

// What a Range field asks, read in one walk: how many ranges touch the
// content, their total length (saturating), and the first of them.
// A walk may add the ranges itself and close the summary at its end.
struct RangeSummary {
    RangeRequest::Kind kind = RangeRequest::Kind::malformed;
    std::uint64_t count = 0;
    std::uint64_t totalLength = 0;
    ByteRange first;

    void add(const ByteRange& range);
    // Once `cursor` has no more ranges: the kind, or all of it reset to
    // malformed.
    void close(const ByteRangeCursor& cursor);
};
RangeSummary summarizeByteRanges(std::string_view field, std::uint64_t size);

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
