/*
 * Converts between bytes and padded base64 text. Encoding takes three bytes at a time and pads the
 * remainder, while decoding feeds six bits per character into an accumulator and takes bytes off
 * its top. Both rest on one alphabet, from which the reverse table is derived at compile time, so
 * the two directions cannot drift apart.
 */
#include "wsconn/base64.hpp"

#include <array>
#include <cstddef>

namespace skarnveld {

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t notInAlphabet = -1;

constexpr std::array<std::int8_t, 256> sextetTable = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(notInAlphabet);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}();

// The cast keeps characters from 0x80 up from becoming negative indexes where char is signed.
int sextetOf(char c) {
    return sextetTable[static_cast<unsigned char>(c)];
}

} // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const std::uint32_t group = std::uint32_t{bytes[at]} << 16 |
                                    std::uint32_t{bytes[at + 1]} << 8 | bytes[at + 2];
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 0x3F];
        out += alphabet[(group >> 6) & 0x3F];
        out += alphabet[group & 0x3F];
    }
    // One or two bytes are left, filled up with zero bits: the single byte 0x41 gives sextets 16
    // and 16, so "QQ==".
    const std::size_t rest = bytes.size() - at;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{bytes[at]} << 16;
        if (rest == 2) {
            group |= std::uint32_t{bytes[at + 1]} << 8;
        }
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 0x3F];
        out += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (text.ends_with("==")) {
        padding = 2;
    } else if (text.ends_with('=')) {
        padding = 1;
    }

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    // At most two "=" are cut off, so in "A===" one stays in the data and is refused there.
    const std::size_t dataLength = text.size() - padding;
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (std::size_t i = 0; i < dataLength; ++i) {
        const int sextet = sextetOf(text[i]);
        if (sextet == notInAlphabet) {
            return std::nullopt;  // includes any "=" before the padding
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> bitCount));
            // Keeps just the bits not yet output, fewer than eight. "QQ==" outputs 0x41 and leaves
            // 0; "QR==" outputs the same byte but leaves 1, which the check after the loop
            // refuses.
            bits &= (std::uint32_t{1} << bitCount) - 1;
        }
    }
    // The bits the last character carries beyond the final byte must be zero.
    // Otherwise several texts would decode to the same bytes; accepting only
    // the one an encoder writes keeps a handshake key to a single spelling.
    if (bits != 0) {
        return std::nullopt;
    }
    return out;
}

} // namespace skarnveld
