#pragma once
// The HTML page that lists a folder without an index.html.

#include "platform/file.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

// & < > " ' as HTML character references.
std::string escapeHtml(std::string_view text);

// The href of an entry: its name (with "/" for a folder) percent-encoded as
// a path, and "./" in front when the first segment holds a ":", which would
// otherwise read as a URL scheme.
std::string listingLink(std::string_view name);

// "<pre>\n", one anchor line per entry sorted by name in byte order, then
// "</pre>\n".
std::string folderListing(std::vector<FolderEntryInfo> entries);

// The same page cut between lines into chunks that each stop growing once
// they hold `chunkBytes` (so a chunk exceeds it by less than one line), so
// that a large page is never one allocation of its whole size.
std::vector<std::string> folderListingChunks(std::vector<FolderEntryInfo> entries, std::size_t chunkBytes);

inline constexpr std::size_t listingChunkBytes = 64 * 1024;

} // namespace skarnveld
