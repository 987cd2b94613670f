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

std::vector<std::string> folderListingChunks(std::vector<FolderEntryInfo> entries, std::size_t chunkBytes) {
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntryInfo& a, const FolderEntryInfo& b) { return a.name < b.name; });
    std::vector<std::string> chunks(1);
    chunks.back().reserve(chunkBytes);
    chunks.back() += "<pre>\n";
    for (auto& entry : entries) {
        if (chunks.back().size() >= chunkBytes) {
            chunks.emplace_back().reserve(chunkBytes);
        }
        if (entry.isFolder) entry.name += '/';
        std::string& out = chunks.back();
        out += "<a href=\"";
        out += listingLink(entry.name);
        out += "\">";
        out += escapeHtml(entry.name);
        out += "</a>\n";
        std::string().swap(entry.name);  // what has been written is not needed twice
    }
    chunks.back() += "</pre>\n";
    return chunks;
}

std::string folderListing(std::vector<FolderEntryInfo> entries) {
    std::string page;
    for (const auto& chunk : folderListingChunks(std::move(entries), listingChunkBytes)) page += chunk;
    return page;
}

} // namespace skarnveld
