#pragma once
// A multipart/byteranges body, described rather than built: its parts are
// made from the Range field and the file while the body is sent, a piece at
// a time, so that a reply of thousands of parts holds no more than a piece,
// however slowly it is read.

#include "http/byte_ranges.hpp"
#include "platform/file.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace skarnveld {

struct MultipartRanges {
    std::shared_ptr<const OpenFile> file;
    std::uint64_t fileSize = 0;
    // The request's Range value, walked again as the parts are made; it
    // lives in the request's head, which outlasts the reply.
    std::string_view rangeField;
    std::string partType;  // each part's Content-Type
    std::string boundary;
    std::uint64_t length = 0;  // of the whole body
};

// The body for the ranges of `rangeField` that touch the file, with its
// length counted without making it.
MultipartRanges describeMultipart(std::shared_ptr<const OpenFile> file, std::uint64_t fileSize,
                                  std::string_view rangeField, std::string partType, std::string boundary);

// What goes in front of each part: its delimiter (after a line break, but
// for the first part) and its head.
class PartHeads {
public:
    PartHeads(std::string_view boundary, std::string_view type, std::uint64_t fileSize);
    std::size_t size(const ByteRange& range, bool first) const;
    void append(std::string& out, const ByteRange& range, bool first) const;
    // The delimiter that closes the body.
    const std::string& closing() const { return closing_; }

private:
    std::string firstPrefix_;  // "--boundary\r\nContent-Type: ...\r\nContent-Range: bytes "
    std::string suffix_;       // "/size\r\n\r\n"
    std::string closing_;
};

// The length of a multipart body, counted as its ranges are walked.
class MultipartLength {
public:
    explicit MultipartLength(const PartHeads& heads) : heads_(heads) {}
    void add(const ByteRange& range) {
        length_ += heads_.size(range, first_) + range.length;
        first_ = false;
    }
    std::uint64_t total() const { return length_ + heads_.closing().size(); }

private:
    const PartHeads& heads_;
    std::uint64_t length_ = 0;
    bool first_ = true;
};

// Ranges up to this length are read into the piece; longer ones are sent
// from the file. Thousands of small ranges then take a few large writes
// instead of two calls and a packet each.
inline constexpr std::uint64_t gatheredRangeBytes = 4096;

// Makes a described body in order.
class MultipartParts {
public:
    explicit MultipartParts(const MultipartRanges& body);

    // Appends part heads, the bytes of small ranges and at last the closing
    // delimiter to `piece` for as long as it stays within `pieceBytes` (a
    // piece that is empty takes at least one part). Stops at a range too
    // long to gather, with its head appended: that range is returned, to be
    // sent from the file once the piece is out. A file that no longer holds
    // a range sets `ec`; the peer was promised those bytes.
    std::optional<ByteRange> fill(std::string& piece, std::size_t pieceBytes, std::error_code& ec);
    bool done() const { return done_; }

private:
    const MultipartRanges& body_;
    PartHeads heads_;
    ByteRangeCursor cursor_;
    std::optional<ByteRange> next_;  // taken from the cursor, its head not yet made
    bool first_ = true;
    bool done_ = false;
};

} // namespace skarnveld
