#include "base/utf8.hpp"

#include <algorithm>

namespace skarnveld {

Utf8Unit decodeUtf8(std::string_view text, std::size_t at) {
    auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byteAt(at);
    if (lead < 0x80) {
        return {lead, 1, true};
    }

    // The lead byte fixes the length; the bounds on the second byte rule out
    // overlong forms, surrogates and values above U+10FFFF, so the decoded
    // value needs no range check afterwards.
    std::size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    char32_t codePoint = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) {
            secondLow = 0xA0;  // shorter forms are overlong
        } else if (lead == 0xED) {
            secondHigh = 0x9F;  // D800-DFFF are surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0) {
            secondLow = 0x90;  // shorter forms are overlong
        } else if (lead == 0xF4) {
            secondHigh = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        return {};  // continuation byte, C0/C1 (always overlong) or F5-FF
    }

    if (text.size() - at < length) {
        return {};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byteAt(at + i);
        const unsigned char low = i == 1 ? secondLow : 0x80;
        const unsigned char high = i == 1 ? secondHigh : 0xBF;
        if (next < low || next > high) {
            return {};
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    return {codePoint, length, true};
}

bool isValidUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const Utf8Unit unit = decodeUtf8(text, at);
        if (!unit.valid) {
            return false;
        }
        at += unit.length;
    }
    return true;
}

namespace {

// Every White_Space character.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
    // One walk from the front: the text keeps everything from the first unit
    // that is not white space to the end of the last one. Invalid bytes are
    // units of their own and never white space.
    std::size_t start = text.size();
    std::size_t end = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const Utf8Unit unit = decodeUtf8(text, at);
        if (!unit.valid || !isWhiteSpace(unit.codePoint)) {
            start = std::min(start, at);
            end = at + unit.length;
        }
        at += unit.length;
    }
    return start < end ? text.substr(start, end - start) : std::string_view();
}

} // namespace skarnveld
