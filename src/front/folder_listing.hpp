#pragma once
// The HTML page that lists a folder without an index.html.

#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

struct ListedEntry {
    std::string name;
    bool isFolder = false;
};

// & < > " ' as HTML character references.
std::string escapeHtml(std::string_view text);

// The href of an entry: its name (with "/" for a folder) percent-encoded as
// a path, and "./" in front when the first segment holds a ":", which would
// otherwise read as a URL scheme.
std::string listingLink(std::string_view name);

// "<pre>\n", one anchor line per entry sorted by name in byte order, then
// "</pre>\n".
std::string folderListing(std::vector<ListedEntry> entries);

} // namespace skarnveld
