/*
 * Parses text in the mime.types layout, one type per line followed by its extensions, into pairs
 * of dotted extension and type. Order and duplicates are kept as they stand in the text.
 */
#include "platform/system_types.hpp"

namespace skarnveld {

ExtensionTypes parseMimeTypesText(std::string_view text) {
    ExtensionTypes out;
    while (!text.empty()) {
        auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);

        std::vector<std::string_view> words;
        std::size_t at = 0;
        while (at < line.size()) {
            auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
            while (at < line.size() && isSpace(line[at])) ++at;
            std::size_t start = at;
            while (at < line.size() && !isSpace(line[at])) ++at;
            if (at > start) words.push_back(line.substr(start, at - start));
        }
        // A type without extensions adds nothing. "text/html html htm # web" yields .html and
        // .htm, both text/html, and stops at the word starting with '#'.
        if (words.size() < 2 || words[0].starts_with('#')) continue;
        for (std::size_t i = 1; i < words.size() && !words[i].starts_with('#'); ++i) {
            out.emplace_back("." + std::string(words[i]), std::string(words[0]));
        }
    }
    return out;
}

} // namespace skarnveld
