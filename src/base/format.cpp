#include "base/format.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace skarnveld {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Characters beyond ASCII that are shown escaped: controls, separators other
// than the plain space, format characters, private use and noncharacters.
// Sorted, so the lookup can stop early.
constexpr CodePointRange unprintableRanges[] = {
    {0x0080, 0x00A0},
    {0x00AD, 0x00AD},
    {0x0600, 0x0605},
    {0x061C, 0x061C},
    {0x06DD, 0x06DD},
    {0x070F, 0x070F},
    {0x1680, 0x1680},
    {0x180E, 0x180E},
    {0x2000, 0x200F},
    {0x2028, 0x202F},
    {0x205F, 0x2064},
    {0x2066, 0x206F},
    {0x3000, 0x3000},
    {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD},
    {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD},
    {0x100000, 0x10FFFD},
};

bool isPrintable(char32_t codePoint) {
    if (codePoint < 0x80) {
        return codePoint >= 0x20 && codePoint < 0x7F;
    }
    if ((codePoint & 0xFFFE) == 0xFFFE) {
        return false;  // the last two code points of every plane
    }
    for (const CodePointRange& range : unprintableRanges) {
        if (codePoint < range.first) {
            return true;
        }
        if (codePoint <= range.last) {
            return false;
        }
    }
    return true;
}

void appendEscaped(std::string& out, char32_t codePoint) {
    switch (codePoint) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
    }
    if (codePoint < 0x80) {
        out += "\\x";
        appendHex(out, codePoint, 2);
    } else if (codePoint < 0x10000) {
        out += "\\u";
        appendHex(out, codePoint, 4);
    } else {
        out += "\\U";
        appendHex(out, codePoint, 8);
    }
}

std::size_t countCharacters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += decodeUtf8(text, at).length) {
        ++count;
    }
    return count;
}

// Writes the digits of `value` that fall below 10^precision as a fraction,
// without trailing zeros, in front of `end`; returns the new start and drops
// those digits from `value`.
std::size_t putFraction(char* buffer, std::size_t end, std::uint64_t& value, int precision) {
    bool printing = false;
    for (int i = 0; i < precision; ++i) {
        const auto digit = static_cast<char>(value % 10);
        printing = printing || digit != 0;
        if (printing) {
            buffer[--end] = static_cast<char>('0' + digit);
        }
        value /= 10;
    }
    if (printing) {
        buffer[--end] = '.';
    }
    return end;
}

std::size_t putInteger(char* buffer, std::size_t end, std::uint64_t value) {
    do {
        buffer[--end] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

struct Directive {
    bool leftAlign = false;
    std::size_t width = 0;
    std::string_view verb;  // one character, possibly several bytes
};

std::string plainText(const FormatArg::Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    if (const auto* number = std::get_if<long long>(&value)) {
        return std::to_string(*number);
    }
    return formatDuration(std::get<std::chrono::nanoseconds>(value));
}

std::string renderValue(const FormatArg::Value& value, std::string_view verb) {
    if (verb == "q") {
        if (const auto* text = std::get_if<std::string>(&value)) {
            return quote(*text);
        }
    }
    // %s, %v and %d differ only in what they accept; anything they do not
    // fit, and any unknown verb, falls back to the plain form.
    return plainText(value);
}

void appendPadded(std::string& out, std::string_view text, const Directive& directive) {
    const std::size_t length = countCharacters(text);
    const std::size_t padding = directive.width > length ? directive.width - length : 0;
    if (!directive.leftAlign) {
        out.append(padding, ' ');
    }
    out += text;
    if (directive.leftAlign) {
        out.append(padding, ' ');
    }
}

// A width this large is a broken format rather than a wish for a megabyte
// of spaces.
constexpr std::size_t widthLimit = 1'000'000;

} // namespace

std::string formatMessage(std::string_view format, std::initializer_list<FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    const FormatArg* nextArg = args.begin();

    std::size_t at = 0;
    while (at < format.size()) {
        const std::size_t percent = format.find('%', at);
        if (percent == std::string_view::npos) {
            out += format.substr(at);
            break;
        }
        out += format.substr(at, percent - at);
        at = percent + 1;

        Directive directive;
        while (at < format.size() && format[at] == '-') {
            directive.leftAlign = true;
            ++at;
        }
        bool widthTooLarge = false;
        while (at < format.size() && format[at] >= '0' && format[at] <= '9') {
            directive.width = directive.width * 10 + static_cast<std::size_t>(format[at] - '0');
            ++at;
            if (directive.width > widthLimit) {
                widthTooLarge = true;
                break;
            }
        }
        if (widthTooLarge || at >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }

        const std::size_t verbLength = decodeUtf8(format, at).length;
        directive.verb = format.substr(at, verbLength);
        at += verbLength;

        if (directive.verb == "%") {
            out += '%';
            continue;
        }
        if (nextArg == args.end()) {
            out += "%!";
            out += directive.verb;
            out += "(MISSING)";
            continue;
        }
        appendPadded(out, renderValue(nextArg->value(), directive.verb), directive);
        ++nextArg;
    }
    return out;
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const Utf8Unit unit = decodeUtf8(text, at);
        if (!unit.valid) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text[at]), 2);
        } else if (unit.codePoint == '"' || unit.codePoint == '\\') {
            out += '\\';
            out += static_cast<char>(unit.codePoint);
        } else if (isPrintable(unit.codePoint)) {
            out += text.substr(at, unit.length);
        } else {
            appendEscaped(out, unit.codePoint);
        }
        at += unit.length;
    }
    out += '"';
    return out;
}

std::string formatDuration(std::chrono::nanoseconds span) {
    // Built from the right; 32 bytes hold the longest span with sign and units.
    char buffer[32];
    std::size_t start = sizeof buffer;

    const long long count = span.count();
    const bool negative = count < 0;
    // Unsigned negation also covers the most negative span.
    std::uint64_t value = negative ? 0 - static_cast<std::uint64_t>(count)
                                   : static_cast<std::uint64_t>(count);

    constexpr std::uint64_t microsecond = 1'000;
    constexpr std::uint64_t millisecond = 1'000'000;
    constexpr std::uint64_t second = 1'000'000'000;

    if (value == 0) {
        return "0s";
    }
    if (value < second) {
        buffer[--start] = 's';
        int precision = 0;
        if (value < microsecond) {
            buffer[--start] = 'n';
        } else if (value < millisecond) {
            constexpr std::string_view micro = "µ";
            start -= micro.size();
            std::copy(micro.begin(), micro.end(), buffer + start);
            precision = 3;
        } else {
            buffer[--start] = 'm';
            precision = 6;
        }
        start = putFraction(buffer, start, value, precision);
        start = putInteger(buffer, start, value);
    } else {
        buffer[--start] = 's';
        start = putFraction(buffer, start, value, 9);
        start = putInteger(buffer, start, value % 60);
        value /= 60;
        if (value > 0) {
            buffer[--start] = 'm';
            start = putInteger(buffer, start, value % 60);
            value /= 60;
            if (value > 0) {
                buffer[--start] = 'h';
                start = putInteger(buffer, start, value);
            }
        }
    }
    if (negative) {
        buffer[--start] = '-';
    }
    return std::string(buffer + start, sizeof buffer - start);
}

} // namespace skarnveld
