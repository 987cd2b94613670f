#include "http/byte_ranges.hpp"

#include "base/ascii.hpp"

#include <charconv>
#include <limits>
#include <optional>

namespace skarnveld {

namespace {

// One or more decimal digits and nothing else, within 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
        std::string_view element = trimmedOf(rest.substr(0, comma), isSpaceOrTab);
        if (!element.empty()) {
            anyElement = true;
            auto dash = element.find('-');
            if (dash == std::string_view::npos) return malformed;
            std::string_view firstText = trimmedOf(element.substr(0, dash), isSpaceOrTab);
            std::string_view lastText = trimmedOf(element.substr(dash + 1), isSpaceOrTab);
            if (firstText.empty()) {
                // "-N": the last N bytes.
                auto suffix = decimal(lastText);
                if (!suffix) return malformed;
                std::uint64_t length = std::min(*suffix, size);
                if (length > 0) result.ranges.push_back({size - length, length});
            } else {
                auto first = decimal(firstText);
                if (!first) return malformed;
                std::optional<std::uint64_t> last;
                if (!lastText.empty()) {
                    last = decimal(lastText);
                    if (!last || *last < *first) return malformed;
                }
                if (*first < size) {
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
        if (range.length > std::numeric_limits<std::uint64_t>::max() - total)
            return std::numeric_limits<std::uint64_t>::max();
        total += range.length;
    }
    return total;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1) + "/" +
           std::to_string(size);
}

} // namespace skarnveld
