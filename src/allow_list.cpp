#include "allow_list.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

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

} // namespace skarnveld
