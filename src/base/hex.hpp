#pragma once
// Hexadecimal digits, written and read.

#include <cstdint>
#include <string>
#include <string_view>

namespace skarnveld {

enum class HexLetters { lower, upper };

// The digit for the low four bits of `value`.
constexpr char hexDigit(unsigned value, HexLetters letters = HexLetters::lower) {
    constexpr std::string_view digits = "0123456789abcdef0123456789ABCDEF";
    return digits[(value & 0xF) + (letters == HexLetters::upper ? 16 : 0)];
}

// The value of a digit of either case; -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The low `digits` digits of `value`, the most significant first.
inline void appendHex(std::string& out, std::uint64_t value, int digits, HexLetters letters = HexLetters::lower) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hexDigit(static_cast<unsigned>(value >> shift), letters);
}

} // namespace skarnveld
