// libFuzzer target: the Range field. The first eight bytes give a content
// size (also tried small and at the extremes), the rest is the field value,
// with "bytes=" put in front when the first byte is even so that the fuzzer
// need not find it.

#include "fuzz_check.hpp"
#include "http/byte_ranges.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace {
using fuzzcheck::check;
using skarnveld::parseByteRanges;
using skarnveld::RangeRequest;
using Kind = RangeRequest::Kind;

constexpr std::uint64_t maxSize = std::numeric_limits<std::uint64_t>::max();

// "bytes a-b/c" back to its three numbers.
bool readContentRange(const std::string& text, std::uint64_t& first, std::uint64_t& last, std::uint64_t& size) {
    unsigned long long a = 0, b = 0, c = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "bytes %llu-%llu/%llu%n", &a, &b, &c, &used) != 3) return false;
    first = a;
    last = b;
    size = c;
    return static_cast<std::size_t>(used) == text.size();
}

RangeRequest checkField(std::string_view field, std::uint64_t size) {
    RangeRequest request = parseByteRanges(field, size);
    check((request.kind == Kind::ranges) == !request.ranges.empty(), "ranges given for another kind, or none for ranges");
    if (request.kind != Kind::malformed) check(field.starts_with("bytes="), "accepted without the bytes unit");
    if (size == 0) check(request.kind != Kind::ranges, "a range of empty content");

    std::size_t elements = 1;
    for (char c : field) elements += c == ',';
    check(request.ranges.size() <= elements, "more ranges than list elements");

    std::uint64_t sum = 0;
    bool saturated = false;
    for (const auto& range : request.ranges) {
        check(range.length > 0, "empty range");
        check(range.first < size, "range starts past the end");
        check(range.length <= size - range.first, "range ends past the end");
        saturated = saturated || range.length > maxSize - sum;
        if (!saturated) sum += range.length;

        // The Content-Range of the range names its first and last byte and
        // the size; asked for alone by those numbers, the range comes back.
        std::uint64_t first = 0, last = 0, named = 0;
        check(readContentRange(skarnveld::contentRange(range, size), first, last, named),
              "Content-Range is not \"bytes first-last/size\"");
        check(first == range.first && last == range.first + range.length - 1 && named == size,
              "Content-Range names other bytes");
        auto alone = parseByteRanges("bytes=" + std::to_string(first) + "-" + std::to_string(last), size);
        check(alone.kind == Kind::ranges && alone.ranges.size() == 1 && alone.ranges[0] == range,
              "a range asked for alone differs");
    }
    check(skarnveld::totalLength(request.ranges) == (saturated ? maxSize : sum), "total length wrong");

    // What a reply is framed by, from a walk that keeps no ranges.
    auto summary = skarnveld::summarizeByteRanges(field, size);
    check(summary.kind == request.kind && summary.count == request.ranges.size() &&
              summary.totalLength == skarnveld::totalLength(request.ranges) &&
              (request.ranges.empty() || summary.first == request.ranges.front()),
          "the summary differs from the ranges");
    return request;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t contentSize = 0;
    std::memcpy(&contentSize, data, sizeof contentSize);
    std::string field(reinterpret_cast<const char*>(data + 8), size - 8);
    if ((data[0] & 1) == 0) field = "bytes=" + field;

    auto asked = checkField(field, contentSize);
    // Whether a field is well-formed does not depend on the content.
    for (std::uint64_t other : {std::uint64_t{0}, std::uint64_t{1}, contentSize % 1000, maxSize - 1, maxSize}) {
        auto again = checkField(field, other);
        check((again.kind == Kind::malformed) == (asked.kind == Kind::malformed), "well-formedness depends on the size");
    }
    return 0;
}
