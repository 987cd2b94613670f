#include "http/content_sniff.hpp"

#include "base/ascii.hpp"

#include <array>
#include <cstdint>

namespace skarnveld {

namespace {

bool isWhitespace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

// Gives data.size() for empty or all-blank data, which is still a valid start for substr and
// yields an empty view.
std::size_t firstNonWhitespace(std::string_view data) {
    std::size_t at = 0;
    while (at < data.size() && isWhitespace(static_cast<unsigned char>(data[at]))) ++at;
    return at;
}

// An HTML tag opener after optional whitespace, letters in any case, followed
// by a space or ">".
bool matchesTag(std::string_view data, std::string_view tag) {
    std::size_t at = firstNonWhitespace(data);
    if (data.size() - at < tag.size() + 1) return false;
    if (!equalsIgnoringAsciiCase(data.substr(at, tag.size()), tag)) return false;
    char terminator = data[at + tag.size()];
    return terminator == ' ' || terminator == '>';
}

// Byte pattern under a mask (an empty mask compares every byte).
struct Signature {
    std::string_view pattern;
    // When not empty, it must be as long as the pattern, because matches indexes both with the
    // same counter.
    std::string_view mask;
    std::string_view type;
};

bool matches(std::string_view data, const Signature& sig) {
    // Bytes that the mask ignores must still be present: the UTF-8 mark has three bytes, but its
    // signature needs a fourth to follow.
    if (data.size() < sig.pattern.size()) return false;
    for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
        unsigned char mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[i]);
        // Only the data byte is masked, so a pattern must hold zero wherever its mask does. The
        // four bytes after "RIFF" match anything because both sides become 0.
        if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(sig.pattern[i])) return false;
    }
    return true;
}

using namespace std::string_view_literals;

// Letters have to be upper case here, since matchesTag folds the data and not the tag.
constexpr std::array htmlTags = {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
                                 "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,     "<STYLE"sv,  "<TITLE"sv,
                                 "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,     "<!--"sv};

// Everything after the HTML and XML rules, in the standard's order. The RAR
// signatures are the format's real ones (the standard's table has a typo).
const std::array signatures = {
    Signature{"%PDF-"sv, {}, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    Signature{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    Signature{"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    Signature{"BM"sv, {}, "image/bmp"sv},
    Signature{"GIF87a"sv, {}, "image/gif"sv},
    Signature{"GIF89a"sv, {}, "image/gif"sv},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              "image/webp"sv},
    Signature{"\x89PNG\r\n\x1A\n"sv, {}, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
};

// Kept apart from the table above because the MP4 and WebM checks follow this one. "AIFF" and "AVI
// " are separate literals since "A" is a hex digit and would be read as part of the preceding \x00
// escape.
const std::array mediaSignatures = {
    Signature{".snd"sv, {}, "audio/basic"sv},
    Signature{"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    Signature{"ID3"sv, {}, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, {}, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    Signature{"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
};

// Tried after the MP4 and WebM checks. The sv suffix takes the length from the literal, so zero
// bytes inside or at the end of a pattern count.
const std::array laterSignatures = {
    // Embedded OpenType: 34 bytes of anything, then "LP".
    Signature{"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
              "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
              "application/vnd.ms-fontobject"sv},
    Signature{"\x00\x01\x00\x00"sv, {}, "font/ttf"sv},
    Signature{"OTTO"sv, {}, "font/otf"sv},
    Signature{"ttcf"sv, {}, "font/collection"sv},
    Signature{"wOFF"sv, {}, "font/woff"sv},
    Signature{"wOF2"sv, {}, "font/woff2"sv},
    Signature{"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, {}, "application/zip"sv},
    Signature{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
    Signature{"\0asm"sv, {}, "application/wasm"sv},
};

// The caller must make sure that four bytes exist at the offset. The casts to unsigned char stop
// bytes from 0x80 up from being sign-extended into the higher bits.
std::uint32_t bigEndian32(std::string_view data, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3]));
}

// An ISO media "ftyp" box whose major or a compatible brand starts "mp4".
bool isMp4(std::string_view data) {
    if (data.size() < 12) return false;
    std::uint32_t boxSize = bigEndian32(data, 0);
    // A box that runs past the sniffed bytes is rejected, which also keeps the brand loop below
    // within the data.
    if (data.size() < boxSize || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
    if (data.substr(8, 3) == "mp4") return true;
    // Brands are four bytes apart: a box of 24 bytes has them at 16 and 20.
    for (std::size_t at = 16; at + 3 <= boxSize; at += 4) {  // 12..15 is the minor version
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

// An EBML header whose DocType element (0x42 0x82) says "webm", looked for
// in the first 38 bytes.
bool isWebm(std::string_view data) {
    if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
    std::size_t at = 4;
    while (at < data.size() && at < 38) {
        if (data.substr(at, 2) == "\x42\x82") {
            at += 2;
            if (at >= data.size()) break;
            // Skip the element size, a variable-length integer whose length
            // is given by its leading zero bits.
            std::size_t sizeLength = 1;
            unsigned char mask = 0x80;
            // A size byte of 0x84 has its top bit set, so the size is one byte long; 0x40 would
            // make it two. The loop stops at eight even when no bit is set.
            while (sizeLength < 8 && (static_cast<unsigned char>(data[at]) & mask) == 0) {
                mask >>= 1;
                ++sizeLength;
            }
            at += sizeLength;
            // The skip may have gone past the end, and substr would throw there, so this test has
            // to come first.
            if (at + 4 > data.size()) break;
            // The first DocType found settles the answer, even when it is not "webm".
            return data.substr(at, 4) == "webm";
        }
        ++at;
    }
    return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out and count as text. So
// do bytes from 0x80 up, which lets UTF-8 through.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

} // namespace

std::string_view sniffContentType(std::string_view content) {
    std::string_view data = content.substr(0, sniffLength);

    for (auto tag : htmlTags) {
        if (matchesTag(data, tag)) return "text/html; charset=utf-8";
    }
    // Unlike the HTML tags, this needs the exact case and no terminator.
    if (data.substr(firstNonWhitespace(data)).starts_with("<?xml")) return "text/xml; charset=utf-8";
    for (const auto& sig : signatures) {
        if (matches(data, sig)) return sig.type;
    }
    for (const auto& sig : mediaSignatures) {
        if (matches(data, sig)) return sig.type;
    }
    if (isMp4(data)) return "video/mp4";
    if (isWebm(data)) return "video/webm";
    for (const auto& sig : laterSignatures) {
        if (matches(data, sig)) return sig.type;
    }
    // Must come last: UTF-16 text is full of zero bytes and would look binary here if its byte
    // order mark had not matched earlier. Empty content skips the loop and is text.
    for (char c : data) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

} // namespace skarnveld
