#include "front/folder_listing.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {

TEST(FolderListing, EscapesTheFiveHtmlCharacters) {
    EXPECT_EQ(escapeHtml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
    EXPECT_EQ(escapeHtml("plain \xC3\xBC / %20"), "plain \xC3\xBC / %20");
}

TEST(FolderListing, LinksAreEncodedPathsThatCannotReadAsASchema) {
    // A link starting "c:" would be read as a scheme, hence the "./" in front; "&" stays as it is.
    struct Case {
        const char* name;
        const char* link;
    } cases[] = {
        {"game.wasm", "game.wasm"},
        {"a b.txt", "a%20b.txt"},
        {"100%", "100%25"},
        {"what?#", "what%3F%23"},
        {"R&D", "R&D"},
        {"<x>\"'", "%3Cx%3E%22%27"},
        {"c:d", "./c:d"},
        {"c:d/", "./c:d/"},
        {"sub/", "sub/"},
        {"\xC3\xBC.txt", "%C3%BC.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(listingLink(c.name), c.link) << c.name;
}

TEST(FolderListing, SortedByNameInByteOrderWithSlashesForFolders) {
    std::vector<FolderEntryInfo> entries = {
        {"\xC3\xBC", false}, {"b", true}, {"B", false}, {"a-b", false}, {"a", true}, {"<&>", false},
    };
    EXPECT_EQ(folderListing(entries), "<pre>\n"
                                      "<a href=\"%3C&%3E\">&lt;&amp;&gt;</a>\n"
                                      "<a href=\"B\">B</a>\n"
                                      "<a href=\"a/\">a/</a>\n"
                                      "<a href=\"a-b\">a-b</a>\n"
                                      "<a href=\"b/\">b/</a>\n"
                                      "<a href=\"%C3%BC\">\xC3\xBC</a>\n"
                                      "</pre>\n");
    EXPECT_EQ(folderListing({}), "<pre>\n</pre>\n");
}

TEST(FolderListing, ChunksAreThePageCutBetweenLinesOnceTheyAreFull) {
    std::vector<FolderEntryInfo> entries;
    for (int i = 0; i < 50; ++i) entries.push_back({"entry-" + std::to_string(1000 + i), i % 7 == 0});
    const std::string page = folderListing(entries);
    const std::size_t longestLine = std::string("<a href=\"entry-1000/\">entry-1000/</a>\n").size();
    for (std::size_t chunkBytes : {std::size_t{1}, std::size_t{100}, std::size_t{1000}, page.size() + 1}) {
        auto chunks = folderListingChunks(entries, chunkBytes);
        std::string joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const std::string& chunk = chunks[i];
            joined += chunk;
            EXPECT_TRUE(chunk.ends_with('\n')) << chunkBytes << " chunk " << i;
            EXPECT_LT(chunk.size(), chunkBytes + longestLine + 7) << chunkBytes << " chunk " << i;  // "</pre>\n"
            if (i + 1 < chunks.size()) {
                EXPECT_GE(chunk.size(), chunkBytes) << chunkBytes << " chunk " << i;
            }
        }
        EXPECT_EQ(joined, page) << chunkBytes;
    }
    EXPECT_EQ(folderListingChunks({}, 1), std::vector<std::string>{"<pre>\n</pre>\n"});
}

} // namespace
} // namespace skarnveld
