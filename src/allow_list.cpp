/*
 * Turns a comma-separated text into trimmed entries and a description built from them. Blank
 * elements are dropped, so "a,,b" keeps two entries and " , " keeps none and reads "any host".
 */
#include "allow_list.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

AllowList parseAllowList(std::string_view text) {
    AllowList list;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // Without a further comma the count is still past the end, and substr cuts it to the rest.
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
