#include "allow_list.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

namespace {

// Every White_Space character, as UTF-8. Each starts with a lead byte, so a
// match at either end of the text is a whole character, never the tail or
// head of a longer one.
constexpr std::string_view whiteSpaceCharacters[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",                                  // U+0085
    "\xC2\xA0",                                  // U+00A0
    "\xE1\x9A\x80",                              // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000-200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",              // U+2028, U+2029
    "\xE2\x80\xAF",                              // U+202F
    "\xE2\x81\x9F",                              // U+205F
    "\xE3\x80\x80",                              // U+3000
};

std::size_t leadingSpaceLength(std::string_view text) {
    for (std::string_view space : whiteSpaceCharacters) {
        if (text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

std::size_t trailingSpaceLength(std::string_view text) {
    for (std::string_view space : whiteSpaceCharacters) {
        if (text.ends_with(space)) {
            return space.size();
        }
    }
    return 0;
}

} // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
    while (const std::size_t length = leadingSpaceLength(text)) {
        text.remove_prefix(length);
    }
    while (const std::size_t length = trailingSpaceLength(text)) {
        text.remove_suffix(length);
    }
    return text;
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
