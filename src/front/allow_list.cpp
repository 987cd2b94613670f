#include "front/allow_list.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

namespace {

// Simple case folding for the characters that can fold onto an ASCII host
// byte: the ASCII capitals, U+212A KELVIN SIGN (k) and U+017F LATIN SMALL
// LETTER LONG S (s). Nothing else outside ASCII folds into ASCII.
char32_t foldTowardAscii(char32_t c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 'a';
    }
    if (c == 0x212A) {
        return 'k';
    }
    if (c == 0x017F) {
        return 's';
    }
    return c;
}

// The entry is read as UTF-8, one character per host byte; an invalid byte
// in the entry matches nothing.
bool entryMatches(std::string_view entry, std::string_view host) {
    std::size_t at = 0;
    for (char hostByte : host) {
        const auto hostChar = static_cast<unsigned char>(hostByte);
        if (at == entry.size() || hostChar >= 0x80) {
            return false;
        }
        const Utf8Unit unit = decodeUtf8(entry, at);
        if (!unit.valid || foldTowardAscii(unit.codePoint) != foldTowardAscii(hostChar)) {
            return false;
        }
        at += unit.length;
    }
    return at == entry.size();
}

} // namespace

AllowList parseAllowList(std::string_view text) {
    AllowList list;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view element = trimUnicodeSpace(text.substr(start, comma - start));
        if (!element.empty()) {
            list.entries.emplace_back(element);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }

    if (list.entries.empty()) {
        list.description = "any host";
        return list;
    }
    list.description = "allow ";
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
        if (i > 0) {
            list.description += ',';
        }
        list.description += list.entries[i];
    }
    return list;
}


bool hostAllowed(std::span<const std::string> allowList, std::string_view host) {
    if (allowList.empty()) {
        return true;
    }
    for (const std::string& entry : allowList) {
        if (entryMatches(entry, host)) {
            return true;
        }
    }
    return false;
}

} // namespace skarnveld
