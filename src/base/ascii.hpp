#pragma once
// ASCII character tests and case mapping, for protocol text where only the
// ASCII letters have case.

#include <string>
#include <string_view>

namespace skarnveld {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

constexpr bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Space and tab: HTTP's white space around field values and list elements.
constexpr bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
// Space, tab and the line-end characters CR and LF.
constexpr bool isSpaceTabOrLineEnd(char c) { return isSpaceOrTab(c) || c == '\r' || c == '\n'; }

// `text` without the characters at either end that `isTrimmed` holds for.
template <class Predicate>
constexpr std::string_view trimmedOf(std::string_view text, Predicate isTrimmed) {
    while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
    return text;
}

// A token character of HTTP (RFC 7230 section 3.2.6): letters, digits and
// fifteen marks.
constexpr bool isTokenChar(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

} // namespace skarnveld
