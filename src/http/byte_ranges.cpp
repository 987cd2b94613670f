#include "http/byte_ranges.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace skarnveld {

namespace {

constexpr std::string_view unit = "bytes=";

// One or more decimal digits and nothing else, within 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text left over after the digits fails here, so "1-2-3" is malformed: its last position reads
    // as "2-3".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

} // namespace

ByteRangeCursor::ByteRangeCursor(std::string_view field, std::uint64_t size) : size_(size) {
    if (field.starts_with(unit)) {
        rest_ = field.substr(unit.size());
    } else {
        malformed_ = true;
        ended_ = true;
    }
}

std::optional<ByteRange> ByteRangeCursor::next() {
    while (!ended_) {
        auto comma = rest_.find(',');
        std::string_view element = trimmedOf(rest_.substr(0, comma), isSpaceOrTab);
        if (comma == std::string_view::npos)
            ended_ = true;
        else
            rest_.remove_prefix(comma + 1);
        if (element.empty()) continue;
        anyElement_ = true;
        auto fail = [this] {
            malformed_ = true;
            ended_ = true;
            return std::nullopt;
        };
        auto dash = element.find('-');
        if (dash == std::string_view::npos) return fail();
        std::string_view firstText = trimmedOf(element.substr(0, dash), isSpaceOrTab);
        std::string_view lastText = trimmedOf(element.substr(dash + 1), isSpaceOrTab);
        if (firstText.empty()) {
            // "-N": the last N bytes.
            auto suffix = decimal(lastText);
            if (!suffix) return fail();
            std::uint64_t length = std::min(*suffix, size_);
            if (length > 0) return ByteRange{size_ - length, length};
            continue;
        }
        auto first = decimal(firstText);
        if (!first) return fail();
        std::optional<std::uint64_t> last;
        if (!lastText.empty()) {
            last = decimal(lastText);
            if (!last || *last < *first) return fail();
        }
        if (*first < size_) {
            std::uint64_t end = last ? std::min(*last, size_ - 1) : size_ - 1;
            return ByteRange{*first, end - *first + 1};
        }
    }
    return std::nullopt;
}

void RangeSummary::add(const ByteRange& range) {
    if (count++ == 0) first = range;
    totalLength = saturatingSum(totalLength, range.length);
}

void RangeSummary::close(const ByteRangeCursor& cursor) {
    if (cursor.malformed() || !cursor.anyElement()) {
        *this = RangeSummary{};
        return;
    }
    kind = count == 0 ? RangeRequest::Kind::noOverlap : RangeRequest::Kind::ranges;
}

RangeSummary summarizeByteRanges(std::string_view field, std::uint64_t size) {
    ByteRangeCursor cursor(field, size);
    RangeSummary summary;
    while (auto range = cursor.next()) summary.add(*range);
    summary.close(cursor);
    return summary;
}

RangeRequest parseByteRanges(std::string_view field, std::uint64_t size) {
    ByteRangeCursor cursor(field, size);
    RangeRequest result{RangeRequest::Kind::ranges, {}};
    while (auto range = cursor.next()) result.ranges.push_back(*range);
    if (cursor.malformed() || !cursor.anyElement()) return RangeRequest{};
    if (result.ranges.empty()) result.kind = RangeRequest::Kind::noOverlap;
    return result;
}

std::uint64_t totalLength(const std::vector<ByteRange>& ranges) {
    std::uint64_t total = 0;
    for (const auto& range : ranges) total = saturatingSum(total, range.length);
    return total;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
    // Needs a length of at least 1, as the last position is inclusive: first 0 and length 50 of
    // 200 give "bytes 0-49/200".
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1) + "/" +
           std::to_string(size);
}

} // namespace skarnveld
