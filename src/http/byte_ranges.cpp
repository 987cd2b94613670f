/*
 * Turns the text of a byte range request into offsets and lengths within content of a known size,
 * and supplies the sum and the header text for a reply. Parsing walks the comma-separated list
 * once, and one bad element rejects the whole list. Ranges keep the order asked and are neither
 * merged nor sorted, so overlapping ones count in full towards the sum.
 */
#include "http/byte_ranges.hpp"

#include <charconv>
#include <limits>
#include <optional>

namespace skarnveld {

namespace {

std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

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

} // namespace

RangeRequest parseByteRanges(std::string_view field, std::uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    RangeRequest malformed;
    if (!field.starts_with(unit)) return malformed;

    RangeRequest result{RangeRequest::Kind::ranges, {}};
    bool anyElement = false;
    std::string_view rest = field.substr(unit.size());
    while (true) {
        auto comma = rest.find(',');
        std::string_view element = trimmed(rest.substr(0, comma));
        // Empty elements are skipped, as in "0-1,,5-6", but a list made of nothing else is
        // malformed.
        if (!element.empty()) {
            anyElement = true;
            auto dash = element.find('-');
            if (dash == std::string_view::npos) return malformed;
            std::string_view firstText = trimmed(element.substr(0, dash));
            std::string_view lastText = trimmed(element.substr(dash + 1));
            if (firstText.empty()) {
                // "-N": the last N bytes.
                auto suffix = decimal(lastText);
                if (!suffix) return malformed;
                // "-500" of 200 bytes becomes first 0, length 200. For empty content the length is
                // 0 and the range is dropped.
                std::uint64_t length = std::min(*suffix, size);
                if (length > 0) result.ranges.push_back({size - length, length});
            } else {
                auto first = decimal(firstText);
                if (!first) return malformed;
                std::optional<std::uint64_t> last;
                if (!lastText.empty()) {
                    last = decimal(lastText);
                    // This check comes before the size is considered, so "9-5" is malformed even
                    // where byte 9 does not exist.
                    if (!last || *last < *first) return malformed;
                }
                // This guard also ensures `size` is at least 1, so `size - 1` below cannot wrap.
                if (*first < size) {
                    // Positions are inclusive: "0-99" of 50 bytes ends at 49 and has length 50.
                    std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
                    result.ranges.push_back({*first, end - *first + 1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!anyElement) return malformed;
    if (result.ranges.empty()) result.kind = RangeRequest::Kind::noOverlap;
    return result;
}

std::uint64_t totalLength(const std::vector<ByteRange>& ranges) {
    std::uint64_t total = 0;
    for (const auto& range : ranges) {
        // Comparing with the room left avoids an addition that could wrap.
        if (range.length > std::numeric_limits<std::uint64_t>::max() - total)
            return std::numeric_limits<std::uint64_t>::max();
        total += range.length;
    }
    return total;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
    // Needs a length of at least 1, as the last position is inclusive: first 0 and length 50 of
    // 200 give "bytes 0-49/200".
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1) + "/" +
           std::to_string(size);
}

} // namespace skarnveld
