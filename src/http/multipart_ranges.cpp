#include "http/multipart_ranges.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace skarnveld {

namespace {

std::size_t decimalDigits(std::uint64_t value) {
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

void appendDecimal(std::string& out, std::uint64_t value) {
    std::array<char, 20> digits;
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), end);
}

// Small ranges near one another (the same byte asked for again and again,
// or every other byte) are read from the file in one call.
class FileWindow {
public:
    explicit FileWindow(const OpenFile& file, std::uint64_t fileSize) : file_(file), fileSize_(fileSize) {}

    // Copies the range's bytes to `out`; false when the file has fewer.
    bool copy(const ByteRange& range, char* out, std::error_code& ec) {
        if (range.first < start_ || range.first + range.length > start_ + held_) {
            start_ = range.first;
            std::size_t want = static_cast<std::size_t>(
                std::max<std::uint64_t>(range.length, std::min<std::uint64_t>(bytes_.size(), fileSize_ - range.first)));
            held_ = file_.readAt(start_, bytes_.data(), want, ec);
            if (ec || held_ < range.length) {
                held_ = 0;
                return false;
            }
        }
        std::memcpy(out, bytes_.data() + (range.first - start_), static_cast<std::size_t>(range.length));
        return true;
    }

private:
    const OpenFile& file_;
    std::uint64_t fileSize_;
    std::uint64_t start_ = 0;
    std::size_t held_ = 0;
    std::array<char, 2 * gatheredRangeBytes> bytes_;
};

} // namespace

PartHeads::PartHeads(std::string_view boundary, std::string_view type, std::uint64_t fileSize) {
    firstPrefix_.append("--").append(boundary).append("\r\nContent-Type: ").append(type).append(
        "\r\nContent-Range: bytes ");
    suffix_.append("/").append(std::to_string(fileSize)).append("\r\n\r\n");
    closing_.append("\r\n--").append(boundary).append("--\r\n");
}

std::size_t PartHeads::size(const ByteRange& range, bool first) const {
    return (first ? 0 : 2) + firstPrefix_.size() + decimalDigits(range.first) + 1 +
           decimalDigits(range.first + range.length - 1) + suffix_.size();
}

void PartHeads::append(std::string& out, const ByteRange& range, bool first) const {
    if (!first) out += "\r\n";
    out += firstPrefix_;
    appendDecimal(out, range.first);
    out += '-';
    appendDecimal(out, range.first + range.length - 1);
    out += suffix_;
}

MultipartRanges describeMultipart(std::shared_ptr<const OpenFile> file, std::uint64_t fileSize,
                                  std::string_view rangeField, std::string partType, std::string boundary) {
    MultipartRanges body{std::move(file), fileSize, rangeField, std::move(partType), std::move(boundary), 0};
    PartHeads heads(body.boundary, body.partType, fileSize);
    MultipartLength length(heads);
    ByteRangeCursor cursor(rangeField, fileSize);
    while (auto range = cursor.next()) length.add(*range);
    body.length = length.total();
    return body;
}

MultipartParts::MultipartParts(const MultipartRanges& body)
    : body_(body), heads_(body.boundary, body.partType, body.fileSize), cursor_(body.rangeField, body.fileSize) {}

std::optional<ByteRange> MultipartParts::fill(std::string& piece, std::size_t pieceBytes, std::error_code& ec) {
    FileWindow window(*body_.file, body_.fileSize);
    bool took = false;  // a piece takes at least one part, however long its head
    auto fits = [&](std::size_t more) { return !took || piece.size() + more <= pieceBytes; };
    while (!done_) {
        if (!next_) next_ = cursor_.next();
        if (!next_) {
            if (!fits(heads_.closing().size())) return std::nullopt;
            piece += heads_.closing();
            done_ = true;
            return std::nullopt;
        }
        ByteRange range = *next_;
        std::size_t headBytes = heads_.size(range, first_);
        bool gathered = range.length <= gatheredRangeBytes;
        if (!fits(headBytes + (gathered ? range.length : 0))) return std::nullopt;
        heads_.append(piece, range, first_);
        first_ = false;
        next_.reset();
        took = true;
        if (!gathered) return range;
        std::size_t at = piece.size();
        piece.resize(at + static_cast<std::size_t>(range.length));
        if (!window.copy(range, piece.data() + at, ec)) {
            if (!ec) ec = std::make_error_code(std::errc::io_error);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace skarnveld
