// Multipart bodies made piece by piece, against the same body built whole
// the plain way: part head, bytes, part head, bytes, closing delimiter.

#include "http/multipart_ranges.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace skarnveld {
namespace {

using testing::TempFolder;

const std::string boundary = "0123456789abcdef0123456789abcdef";
const std::string type = "text/plain; charset=utf-8";

std::string builtWhole(std::string_view field, const std::string& content) {
    auto request = parseByteRanges(field, content.size());
    std::string body;
    bool first = true;
    for (const auto& range : request.ranges) {
        body += first ? "--" : "\r\n--";
        body += boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + contentRange(range, content.size()) +
                "\r\n\r\n";
        body += content.substr(range.first, range.length);
        first = false;
    }
    return body + "\r\n--" + boundary + "--\r\n";
}

struct Made {
    std::string body;
    std::size_t largestGatheredPiece = 0;  // of those that took more than one part
    bool failed = false;
};

// Makes the body in pieces of at most `pieceBytes`, the ranges returned for
// sending from the file copied in from `content` as a socket would get them.
Made madeInPieces(const MultipartRanges& described, const std::string& content, std::size_t pieceBytes) {
    MultipartParts parts(described);
    Made made;
    for (int pieces = 0; !parts.done() && pieces < 1'000'000; ++pieces) {
        std::string piece;
        std::error_code ec;
        auto large = parts.fill(piece, pieceBytes, ec);
        if (ec) {
            made.failed = true;
            return made;
        }
        if (piece.find("\r\n--" + boundary, 1) != std::string::npos)
            made.largestGatheredPiece = std::max(made.largestGatheredPiece, piece.size());
        made.body += piece;
        if (large) made.body += content.substr(large->first, large->length);
    }
    return made;
}

TEST(MultipartRanges, PiecesMakeTheBodyBuiltWholeByteForByte) {
    std::string content;
    for (int i = 0; i < 200'000; ++i) content += static_cast<char>('a' + i % 26);
    TempFolder folder;
    std::error_code ec;
    std::shared_ptr<const OpenFile> file = openForReading(folder.write("content.txt", content), ec);
    ASSERT_FALSE(ec);

    std::string thousands = "bytes=0-0";
    for (int i = 1; i < 16382; ++i) thousands += ",0-0";
    std::string everyOther = "bytes=0-0";
    for (int i = 1; i < 5000; ++i) everyOther += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    std::string scattered = "bytes=199999-199999";
    for (int i = 1; i < 3000; ++i) scattered += "," + std::to_string((i * 7919) % 200'000) + "-" + std::to_string((i * 7919) % 200'000);

    const std::string fields[] = {
        "bytes=0-9,20-29",
        "bytes=-5,0-0",                       // a suffix first
        "bytes=90-99,9-9,99999-100000",       // digit counts change within a part head
        "bytes=0-4095,4096-8192,8193-8193",   // the largest gathered range, then the smallest sent from the file
        "bytes=0-99999,100000-",              // both from the file
        "bytes=10-20, 300000-400000 ,,30-40", // blanks, an empty element, a range past the end dropped
        "bytes=0-70000,5-5,6-6,100000-170000,7-7",
        thousands,
        everyOther,
        scattered,
    };
    for (const auto& field : fields) {
        SCOPED_TRACE(field.substr(0, 60));
        std::string whole = builtWhole(field, content);
        auto described = describeMultipart(file, content.size(), field, type, boundary);
        EXPECT_EQ(described.length, whole.size());
        for (std::size_t pieceBytes : {std::size_t{64 * 1024}, std::size_t{300}, std::size_t{1}}) {
            SCOPED_TRACE(pieceBytes);
            auto made = madeInPieces(described, content, pieceBytes);
            ASSERT_FALSE(made.failed);
            EXPECT_TRUE(made.body == whole) << "the bodies differ";
            EXPECT_LE(made.largestGatheredPiece, pieceBytes);
        }
    }
}

TEST(MultipartRanges, PartHeadSizesAreWhatIsWritten) {
    PartHeads heads(boundary, type, 12345678901);
    const ByteRange ranges[] = {{0, 1}, {9, 1}, {9, 2}, {99, 902}, {0, 12345678901}, {12345678900, 1}};
    for (const auto& range : ranges) {
        for (bool first : {true, false}) {
            std::string out = "x";
            heads.append(out, range, first);
            EXPECT_EQ(out.size() - 1, heads.size(range, first)) << range.first << " " << range.length;
            EXPECT_EQ(out.substr(1), std::string(first ? "" : "\r\n") + "--" + boundary + "\r\nContent-Type: " + type +
                                         "\r\nContent-Range: " + contentRange(range, 12345678901) + "\r\n\r\n");
        }
    }
    EXPECT_EQ(heads.closing(), "\r\n--" + boundary + "--\r\n");
}

TEST(MultipartRanges, AFileThatNoLongerHoldsARangeFailsThePiece) {
    TempFolder folder;
    auto path = folder.write("shrunk.txt", std::string(100, 'x'));
    std::error_code ec;
    std::shared_ptr<const OpenFile> file = openForReading(path, ec);
    ASSERT_FALSE(ec);
    // Described when the file had 1,000 bytes.
    auto described = describeMultipart(file, 1000, "bytes=0-9,500-509", type, boundary);
    MultipartParts parts(described);
    std::string piece;
    parts.fill(piece, 64 * 1024, ec);
    EXPECT_TRUE(ec);
}

} // namespace
} // namespace skarnveld
