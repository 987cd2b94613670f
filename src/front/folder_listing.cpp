/*
 * Builds the HTML of a folder page from a list of entries. folderListing sorts its own copy and
 * writes each name twice: through listingLink as the href and through escapeHtml as the visible
 * label.
 */
#include "front/folder_listing.hpp"

#include "http/percent_encode.hpp"

#include <algorithm>

namespace skarnveld {

// Each input character is looked at once, so the "&" of a reference just written is not escaped
// again: "a<b" becomes "a&lt;b".
std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string listingLink(std::string_view name) {
    std::string link = percentEncodePath(name);
    // Without a "/", find gives npos and substr takes the whole link.
    std::string_view firstSegment = std::string_view(link).substr(0, link.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) link.insert(0, "./");
    return link;
}

std::string folderListing(std::vector<ListedEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
    std::string out = "<pre>\n";
    for (const auto& entry : entries) {
        // The slash is added after sorting, so the order follows the bare names: folder "a" comes
        // before "a.txt", though "a/" would sort after it.
        std::string name = entry.isFolder ? entry.name + "/" : entry.name;
        out += "<a href=\"";
        out += listingLink(name);
        out += "\">";
        out += escapeHtml(name);
        out += "</a>\n";
    }
    out += "</pre>\n";
    return out;
}

} // namespace skarnveld
