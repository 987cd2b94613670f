/*
 * Checks sniffContentType, which guesses a content type from the bytes alone. The first test runs
 * through the signatures, the second covers the fallback between plain text and binary when no
 * signature matches, and the third shows that bytes from index sniffLength on have no influence.
 */
#include "http/content_sniff.hpp"

#include <gtest/gtest.h>
#include <string>

namespace skarnveld {
namespace {

using namespace std::string_literals;

// The s suffix keeps NUL bytes in the samples; without it a string would end at the first one.
// Some literals are split, as in "\x00" "asm", because a hex escape takes in every hex digit that
// follows, here the "a". The first MP4 sample starts with the box size 0x18, its full 24 bytes,
// and has "isom" as its main brand; the "mp4" prefix appears only in the later brand "mp41". The
// Matroska sample matches no signature and ends up as binary through its control bytes.
TEST(ContentSniff, SignatureTable) {
    struct Case {
        std::string content;
        const char* type;
    } cases[] = {
        // HTML: leading whitespace, any letter case, a space or ">" after the tag.
        {"<!DOCTYPE html><title>x</title>", "text/html; charset=utf-8"},
        {" \t\r\n\x0C<html>", "text/html; charset=utf-8"},
        {"<Body class=x>", "text/html; charset=utf-8"},
        {"<p>hello", "text/html; charset=utf-8"},
        {"<!-- note -->", "text/html; charset=utf-8"},
        {"<br/>", "text/plain; charset=utf-8"},   // "/" does not end a tag name here
        {"<html", "text/plain; charset=utf-8"},   // nothing after the name
        {"<bold>", "text/plain; charset=utf-8"},  // not "<b" followed by a terminator
        {"\n<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
        {"%PDF-1.7\n", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        // The byte order mark rule wants four bytes; high bytes alone are text.
        {"\xFE\xFF"s, "text/plain; charset=utf-8"},
        {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"BM\x36\x00"s, "image/bmp"},
        {"GIF89a\x01\x00"s, "image/gif"},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
        {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
        {"ID3\x03\x00"s, "audio/mpeg"},
        {"OggS\x00\x02"s, "application/ogg"},
        {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"RIFF\x24\x00\x00\x00" "AVI LIST"s, "video/avi"},
        {"FORM\x00\x00\x00\x20" "AIFFCOMM"s, "audio/aiff"},
        {"\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isommp41"s, "video/mp4"},
        {"\x00\x00\x00\x14" "ftypmp42\x00\x00\x00\x00" "isom"s, "video/mp4"},
        {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
        {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, "application/octet-stream"},
        {"wOF2\x00\x01\x00\x00"s, "font/woff2"},
        {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
        {"OTTO\x00\x0A"s, "font/otf"},
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" "LP", "application/vnd.ms-fontobject"},  // 34 bytes, then LP
        {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"PK\x03\x04\x14\x00"s, "application/zip"},
        {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
    };
    // PrintToString escapes the unprintable bytes, so a failing sample can be recognised in the
    // output.
    for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.content), c.type) << ::testing::PrintToString(c.content);
}

TEST(ContentSniff, TextUnlessABinaryControlByte) {
    EXPECT_EQ(sniffContentType(""), "text/plain; charset=utf-8");
    EXPECT_EQ(sniffContentType("plain words\twith tabs\r\nand \x1B" " escapes \x0C"), "text/plain; charset=utf-8");
    EXPECT_EQ(sniffContentType("gr\xC3\xBC\xC3\x9F dich"), "text/plain; charset=utf-8");
    // These are the edges of the rejected ranges 00-08, 0B, 0E-1A and 1C-1F. The gaps between them
    // are tab, line feed, form feed, carriage return and escape, which the text above contains and
    // which stay text.
    for (char binary : {'\x00', '\x08', '\x0B', '\x0E', '\x1A', '\x1C', '\x1F'}) {
        // Leading with "text" keeps the signatures out of play, so only the control byte decides.
        // The count-and-character constructor keeps a NUL, which appending a C string would lose.
        std::string content = "text" + std::string(1, binary) + "more";
        EXPECT_EQ(sniffContentType(content), "application/octet-stream") << int(binary);
    }
}

TEST(ContentSniff, LooksAtTheFirst512BytesOnly) {
    std::string content(sniffLength, 'a');
    EXPECT_EQ(sniffContentType(content + std::string(1, '\0')), "text/plain; charset=utf-8");
    // The same NUL, moved from just past the limit to the last byte inside it, now changes the
    // result.
    content.back() = '\0';
    EXPECT_EQ(sniffContentType(content), "application/octet-stream");
}

} // namespace
} // namespace skarnveld
