// The game page served in-process over loopback from a folder the test
// builds, with a type table whose system part the test supplies.

#include "front/static_files.hpp"
#include "http/byte_ranges.hpp"

#include "http/http_date.hpp"
#include "http/reply_budget.hpp"
#include "support/live_server.hpp"
#include "support/loopback_pair.hpp"
#include "support/raw_client.hpp"
#include "support/run_context.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace skarnveld::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr long long datedTime = 1683356889;  // Sat, 06 May 2023 07:08:09 GMT
// The byte at offset n is the digit n % 10, so the expected slices can be read off the range:
// bytes 95 to 99 are "56789".
const std::string hundred = [] {
    std::string digits;
    for (int i = 0; i < 10; ++i) digits += "0123456789";
    return digits;
}();
const std::string indexPage = "<!doctype html><p>game</p>\n";
// The entries of the listing folder in the listing's order, each with its
// line; a name ending in '/' is a folder.
const struct ListEntry {
    // The name as stored on disk, neither escaped nor encoded. The final slash only tells the
    // setup to make a folder.
    std::string name;
    std::string line;
} listEntries[] = {
    {"100%", "<a href=\"100%25\">100%</a>\n"},
    {"<tag>", "<a href=\"%3Ctag%3E\">&lt;tag&gt;</a>\n"},
    {"R&D", "<a href=\"R&D\">R&amp;D</a>\n"},
    {"a b.txt", "<a href=\"a%20b.txt\">a b.txt</a>\n"},
    {"c:d", "<a href=\"./c:d\">c:d</a>\n"},
    {"it's", "<a href=\"it%27s\">it&#39;s</a>\n"},
    {"k$+,;=@~.txt", "<a href=\"k$+,;=@~.txt\">k$+,;=@~.txt</a>\n"},
    {"quote\"d", "<a href=\"quote%22d\">quote&#34;d</a>\n"},
    {"sub dir/", "<a href=\"sub%20dir/\">sub dir/</a>\n"},
    {"what?#.txt", "<a href=\"what%3F%23.txt\">what?#.txt</a>\n"},
    {"\xC3\xBCn\xC3\xAF.txt", "<a href=\"%C3%BCn%C3%AF.txt\">\xC3\xBCn\xC3\xAF.txt</a>\n"},
};
// The listing of the folder, made of the entries this system's file names
// allow (Windows's exclude some; the escaping of those is tested without
// files in folder_listing_test).
const std::string listingPage = [] {
    // Nothing is sorted here, so listEntries must stay in byte order: "1" is 0x31, "<" 0x3C, "R"
    // 0x52, "a" 0x61 and the UTF-8 name starts at 0xC3. The array must also stay above this
    // constant, because globals of one source file are initialized in the order they are written.
    std::string page = "<pre>\n";
    for (const auto& entry : listEntries)
        if (fileNameAllowed(entry.name)) page += entry.line;
    return page + "</pre>\n";
}();

// Each field passed in must end with its own line break, since only the blank line that closes the
// head is added after them. No Connection field is sent, so HTTP/1.1 keeps the connection open and
// several requests can be joined into one send.
std::string request(std::string_view method, std::string_view target, std::string_view fields = "") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           std::string(fields) + "\r\n";
}

// The body parts of a multipart/byteranges reply; nothing when the body is
// not exactly a sequence of delimited parts closed by the final delimiter.
struct Part {
    std::optional<std::string> contentType;
    std::optional<std::string> contentRange;
    std::string body;
};

// Starts behind the first delimiter and cuts the body at each following one. After a delimiter
// only a line break may open another part and only "--" with a line break may end the body;
// anything else, text after the end included, gives nothing.
std::optional<std::vector<Part>> multipartParts(const std::string& body, const std::string& boundary) {
    const std::string delimiter = "--" + boundary;
    if (!body.starts_with(delimiter + "\r\n")) return std::nullopt;
    std::vector<Part> parts;
    std::size_t at = delimiter.size() + 2;
    for (;;) {
        // The line break before a delimiter belongs to the delimiter, so it is searched for along
        // with it and left out of the part. A part that held the boundary itself would be cut
        // short here.
        std::size_t end = body.find("\r\n" + delimiter, at);
        if (end == std::string::npos) return std::nullopt;
        std::string raw = body.substr(at, end - at);
        std::size_t headEnd = raw.find("\r\n\r\n");
        if (headEnd == std::string::npos) return std::nullopt;
        // headerValue reads a reply head, whose first line is the status line.
        std::string head = "HTTP/1.1 206 -\r\n" + raw.substr(0, headEnd + 4);
        parts.push_back({headerValue(head, "Content-Type"), headerValue(head, "Content-Range"),
                         raw.substr(headEnd + 4)});
        // Steps over the line break and the delimiter just found, to the two characters that tell
        // whether another part follows.
        at = end + 2 + delimiter.size();
        // With npos as the length the whole rest is compared, so this holds only if nothing comes
        // after the final delimiter.
        if (body.compare(at, std::string::npos, "--\r\n") == 0) return parts;
        if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
        at += 2;
    }
}

class StaticFilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TempFolder>();
        const TempFolder& base = *folder_;
        base.write("outside.txt", "outside the page folder");
        root_ = (base.path() / "www").string();
        base.write("www/index.html", indexPage);
        base.write("www/hundred.txt", hundred);
        base.write("www/empty.txt", "");
        base.write("www/game/index.html", "game folder page");
        base.write("www/a dir/x.txt", "x");
        base.makeFolder("www/holder/index.html");  // a folder named like the page
        base.write("www/holder/inner.txt", "inner");
        for (const auto& entry : listEntries) {
            if (!fileNameAllowed(entry.name)) continue;
            const auto path = fs::path("www/list") / fs::path(std::u8string(entry.name.begin(), entry.name.end()));
            if (entry.name.ends_with('/'))
                base.makeFolder(path);
            else
                base.write(path, "entry");
        }
        base.write("www/page.HTML", "<p>upper case extension</p>");
        base.write("www/mod.wasm", std::string("\0asm\x01\0\0\0", 8));
        base.write("www/app.js", "console.log('app');\n");
        base.write("www/style.css", "body { margin: 0 }\n");
        base.write("www/note.thing", "a thing");
        base.write("www/notes", "just words\nand lines\n");
        base.write("www/blob.dat", std::string("\x01\x02\x03 binary", 10));
        base.write("www/picture", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16));
        base.write("www/page", "  <!DOCTYPE html><title>sniffed</title>");
        base.write("www/module", std::string("\0asm\x01\0\0\0", 8));
        setModificationTime(base.write("www/dated.txt", "dated content"), datedTime, 500'000'000);
        setModificationTime(base.write("www/epoch.txt", "no time"), 0, 0);
        setModificationTime(base.write("www/epoch.bin", hundred), 0, 0);

        types_ = std::make_unique<TypeTable>(ExtensionTypes{
            {".js", "text/plain"},
            {".css", "text/css"},
            {".thing", "text/x-thing"},
        });
        server_ = std::make_unique<LiveServer>(
            [](Response& response, const Request& request) -> boost::asio::awaitable<void> {
                response.set("Access-Control-Allow-Origin", "*");  // as the dispatcher does
                co_await serveStatic(response, request, root_, *types_);
            });
    }
    static void TearDownTestSuite() {
        server_.reset();
        types_.reset();
        folder_.reset();
    }

    static int port() { return server_->port(); }
    static const TempFolder& folder() { return *folder_; }

    // Sends one request and returns the whole reply as text. The last argument says whether the
    // method is HEAD, because such a reply announces a Content-Length that no body follows.
    static std::string get(std::string_view target, std::string_view fields = "", std::string_view method = "GET") {
        return exchange(port(), request(method, target, fields), method == "HEAD");
    }

private:
    // These are static because the suite's setup runs without a fixture object, which also lets
    // the handler use them without capturing anything. The pointers let the setup and teardown
    // choose when each object starts and ends.
    static inline std::unique_ptr<TempFolder> folder_;
    static inline std::string root_;
    static inline std::unique_ptr<TypeTable> types_;
    static inline std::unique_ptr<LiveServer> server_;
};

TEST_F(StaticFilesTest, RootServesTheIndexPage) {
    auto reply = get("/");
    EXPECT_EQ(statusOf(reply), 200) << reply;
    EXPECT_EQ(headerValue(reply, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(headerValue(reply, "Content-Length"), std::to_string(indexPage.size()));
    EXPECT_EQ(headerValue(reply, "Accept-Ranges"), "bytes");
    EXPECT_EQ(headerValue(reply, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(bodyOf(reply), indexPage);
}

TEST_F(StaticFilesTest, Redirects) {
    struct Case {
        const char* target;
        // Relative to the path asked for. From "/game" the location "game/" leads to "/game/";
        // from "/hundred.txt/" a ".." is needed, because the final slash makes that path count as
        // a folder. The query is carried over as it was sent, with "%20" still encoded.
        const char* location;
    } cases[] = {
        {"/index.html", "./"},
        {"/index.html?v=2", "./?v=2"},
        {"/game/index.html", "./"},
        {"/missing/index.html", "./"},  // before the folder is consulted
        {"/game", "game/"},
        {"/game?x=1&y=%20", "game/?x=1&y=%20"},
        {"/a%20dir", "a%20dir/"},
        {"/list/sub%20dir", "sub%20dir/"},
        {"/hundred.txt/", "../hundred.txt"},
        {"/game/index.html/", "../index.html"},
        {"/hundred.txt/?q", "../hundred.txt?q"},
    };
    for (const auto& c : cases) {
        auto reply = get(c.target);
        EXPECT_EQ(statusOf(reply), 301) << c.target << "\n" << reply;
        EXPECT_EQ(headerValue(reply, "Location"), c.location) << c.target;
        EXPECT_EQ(headerValue(reply, "Content-Length"), "0") << c.target;
        EXPECT_EQ(headerValue(reply, "Access-Control-Allow-Origin"), "*") << c.target;
    }
}

TEST_F(StaticFilesTest, FilesFoldersAndErrors) {
    // Repeated slashes and dot segments are resolved before the lookup, so
    // "//game///index.html/../../hundred.txt" is just "/hundred.txt". The index page of holder is
    // a folder, so a listing is sent in its place. A null byte, a colon, a backslash or invalid
    // UTF-8 in the name gives 500 and not 404, whether or not such a file exists.
    struct Case {
        const char* target;
        int status;
        std::string body;
    } cases[] = {
        {"/game/", 200, "game folder page"},
        {"/a%20dir/", 200, "<pre>\n<a href=\"x.txt\">x.txt</a>\n</pre>\n"},
        {"/holder/", 200,
         "<pre>\n<a href=\"index.html/\">index.html/</a>\n<a href=\"inner.txt\">inner.txt</a>\n</pre>\n"},
        {"/game/../hundred.txt", 200, hundred},
        {"//game///index.html/../../hundred.txt", 200, hundred},
        {"/list/%C3%BCn%C3%AF.txt", 200, "entry"},
        {"/list/k$+,;=@~.txt", 200, "entry"},
        {"/missing", 404, "404 page not found\n"},
        {"/missing/", 404, "404 page not found\n"},
        {"/hundred.txt/more", 404, "404 page not found\n"},  // a leading part is a file
        {"/../outside.txt", 404, "404 page not found\n"},
        {"/game/../../outside.txt", 404, "404 page not found\n"},
        {"/game%2F..%2F..%2Foutside.txt", 404, "404 page not found\n"},
        {"/bad%00name", 500, "500 Internal Server Error\n"},
        {"/a:b", 500, "500 Internal Server Error\n"},
        {"/list/c:d", 500, "500 Internal Server Error\n"},
        {"/a%5Cb", 500, "500 Internal Server Error\n"},
        {"/%FF.txt", 500, "500 Internal Server Error\n"},
        {"/x%C0%AF../outside.txt", 500, "500 Internal Server Error\n"},
    };
    for (const auto& c : cases) {
        auto reply = get(c.target);
        EXPECT_EQ(statusOf(reply), c.status) << c.target << "\n" << reply;
        EXPECT_EQ(bodyOf(reply), c.body) << c.target;
        EXPECT_EQ(headerValue(reply, "Access-Control-Allow-Origin"), "*") << c.target;
        // An error describes no file, so it must not carry the date of one, and nosniff keeps
        // browsers from guessing another type for its text.
        if (c.status >= 400) {
            EXPECT_EQ(headerValue(reply, "Content-Type"), "text/plain; charset=utf-8") << c.target;
            EXPECT_EQ(headerValue(reply, "X-Content-Type-Options"), "nosniff") << c.target;
            EXPECT_EQ(headerValue(reply, "Last-Modified"), std::nullopt) << c.target;
        }
    }
}

TEST_F(StaticFilesTest, ListingBytesExactly) {
    auto reply = get("/list/");
    EXPECT_EQ(statusOf(reply), 200) << reply;
    EXPECT_EQ(headerValue(reply, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(headerValue(reply, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(headerValue(reply, "Accept-Ranges"), std::nullopt);  // a listing is no file
    EXPECT_EQ(bodyOf(reply), listingPage);
}

TEST_F(StaticFilesTest, ContentTypes) {
    // The cases cover the ways to a type: the extension in either case, the table given in the
    // setup, and the first bytes of the content. Leading blanks do not hide a doctype, and an
    // empty file counts as text.
    struct Case {
        const char* target;
        const char* type;
    } cases[] = {
        {"/page.HTML", "text/html; charset=utf-8"},
        {"/mod.wasm", "application/wasm"},
        {"/app.js", "text/javascript; charset=utf-8"},  // the system list's text/plain is skipped
        {"/style.css", "text/css; charset=utf-8"},
        {"/note.thing", "text/x-thing; charset=utf-8"},
        {"/hundred.txt", "text/plain; charset=utf-8"},  // no entry: sniffed
        {"/notes", "text/plain; charset=utf-8"},
        {"/blob.dat", "application/octet-stream"},
        {"/picture", "image/png"},
        {"/page", "text/html; charset=utf-8"},
        {"/module", "application/wasm"},
        {"/empty.txt", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto reply = get(c.target);
        EXPECT_EQ(statusOf(reply), 200) << c.target;
        EXPECT_EQ(headerValue(reply, "Content-Type"), c.type) << c.target;
    }
}

TEST_F(StaticFilesTest, HeadHasTheFieldsOfGetAndNoBody) {
    // A page, a plain file, a generated listing and a binary file, as each may find its length and
    // type in a different way.
    for (const char* target : {"/", "/hundred.txt", "/list/", "/picture"}) {
        RawClient client("127.0.0.1", port());
        // A HEAD and then a GET on one connection: a body after the HEAD
        // reply would show up in front of the GET reply.
        ASSERT_TRUE(client.send(request("HEAD", target) + request("GET", target)));
        auto head = client.readResponse(true);
        auto full = client.readResponse();
        ASSERT_TRUE(head && full) << target;
        EXPECT_EQ(statusOf(*head), 200) << *head;
        EXPECT_EQ(statusOf(*full), 200) << *full;
        // A field missing from one reply must be missing from the other too: a listing has no
        // Accept-Ranges, and two empty optionals compare equal.
        for (const char* field : {"Content-Type", "Content-Length", "Last-Modified", "Accept-Ranges",
                                  "Access-Control-Allow-Origin"})
            EXPECT_EQ(headerValue(*head, field), headerValue(*full, field)) << target << " " << field;
        EXPECT_EQ(headerValue(*head, "Content-Length"), std::to_string(bodyOf(*full).size())) << target;
    }
}

TEST_F(StaticFilesTest, SingleAndRefusedRanges) {
    // "bytes=-3" means the last three bytes, 97 to 99, and an end past the file is cut to 99. A
    // range wholly outside is dropped, and if one remains the reply is an ordinary single part.
    // Ranges adding up to more than the file give the whole: 0-60 and 50-99 are 61 + 50 = 111
    // bytes of 100.
    struct Case {
        const char* target;
        const char* range;
        int status;
        std::optional<std::string> contentRange;
        std::string body;
    } cases[] = {
        {"/hundred.txt", "bytes=0-9", 206, "bytes 0-9/100", "0123456789"},
        {"/hundred.txt", "bytes=95-", 206, "bytes 95-99/100", "56789"},
        {"/hundred.txt", "bytes=-3", 206, "bytes 97-99/100", "789"},
        {"/hundred.txt", "bytes=90-200", 206, "bytes 90-99/100", "0123456789"},
        {"/hundred.txt", "bytes=0-9,200-300", 206, "bytes 0-9/100", "0123456789"},
        {"/hundred.txt", "bytes=200-", 416, "bytes */100", "invalid range: failed to overlap\n"},
        {"/hundred.txt", "bytes=100-100,-0", 416, "bytes */100", "invalid range: failed to overlap\n"},
        {"/hundred.txt", "bytes=abc", 416, std::nullopt, "invalid range\n"},
        {"/hundred.txt", "bytes=9-5", 416, std::nullopt, "invalid range\n"},
        {"/hundred.txt", "lines=1-2", 416, std::nullopt, "invalid range\n"},
        {"/hundred.txt", "bytes=0-60,50-99", 200, std::nullopt, hundred},  // more than the file in all
        {"/hundred.txt", "bytes=0-99,0-0", 200, std::nullopt, hundred},
        {"/empty.txt", "bytes=0-9", 200, std::nullopt, ""},
        {"/empty.txt", "bytes=-5", 200, std::nullopt, ""},
        {"/", "bytes=2-5", 206, "bytes 2-5/" + std::to_string(indexPage.size()), indexPage.substr(2, 4)},
    };
    // One connection for all: a wrong Content-Length anywhere would garble
    // the replies after it.
    RawClient client("127.0.0.1", port());
    for (const auto& c : cases) {
        std::string fields = std::string("Range: ") + c.range + "\r\n";
        ASSERT_TRUE(client.send(request("GET", c.target, fields)));
        auto reply = client.readResponse();
        ASSERT_TRUE(reply) << c.range;
        EXPECT_EQ(statusOf(*reply), c.status) << c.range << "\n" << *reply;
        EXPECT_EQ(headerValue(*reply, "Content-Range"), c.contentRange) << c.range;
        EXPECT_EQ(bodyOf(*reply), c.body) << c.range;
        EXPECT_EQ(headerValue(*reply, "Access-Control-Allow-Origin"), "*") << c.range;
        if (c.status == 416) {
            EXPECT_EQ(headerValue(*reply, "Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(headerValue(*reply, "X-Content-Type-Options"), "nosniff");
        } else {
            // A part or the whole carries the file's own type.
            std::string type =
                std::string_view(c.target) == "/" ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
            EXPECT_EQ(headerValue(*reply, "Content-Type"), type) << c.range;
            EXPECT_EQ(headerValue(*reply, "Accept-Ranges"), "bytes") << c.range;
        }
    }
}

TEST_F(StaticFilesTest, MultipleRangesAsMultipart) {
    struct Case {
        // Parts come back in the order asked, neither sorted nor merged: 0-4 and 3-7 overlap and
        // are both sent in full. Blanks around the commas are accepted, and "300-" lies beyond the
        // file and is dropped.
        const char* range;
        std::vector<std::pair<std::string, std::string>> parts;  // Content-Range, body
    } cases[] = {
        {"bytes=0-0,-1", {{"bytes 0-0/100", "0"}, {"bytes 99-99/100", "9"}}},
        {"bytes=50-54, 10-12 ,95-",
         {{"bytes 50-54/100", "01234"}, {"bytes 10-12/100", "012"}, {"bytes 95-99/100", "56789"}}},
        {"bytes=0-4,3-7,300-", {{"bytes 0-4/100", "01234"}, {"bytes 3-7/100", "34567"}}},
    };
    RawClient client("127.0.0.1", port());
    // Updated in every round, so each boundary is compared with the one of the case before it.
    std::optional<std::string> firstBoundary;
    for (const auto& c : cases) {
        std::string fields = std::string("Range: ") + c.range + "\r\n";
        ASSERT_TRUE(client.send(request("HEAD", "/hundred.txt", fields) + request("GET", "/hundred.txt", fields)));
        auto head = client.readResponse(true);
        auto reply = client.readResponse();
        ASSERT_TRUE(head && reply) << c.range;
        EXPECT_EQ(statusOf(*reply), 206) << *reply;
        // A missing field becomes an empty string and fails at the prefix check below, where the
        // message shows it.
        auto type = headerValue(*reply, "Content-Type").value_or("");
        const std::string prefix = "multipart/byteranges; boundary=";
        ASSERT_TRUE(type.starts_with(prefix)) << type;
        std::string boundary = type.substr(prefix.size());
        EXPECT_GE(boundary.size(), 16u);
        EXPECT_NE(boundary, firstBoundary.value_or("")) << "the boundary should be random";
        firstBoundary = boundary;
        EXPECT_EQ(headerValue(*reply, "Content-Range"), std::nullopt);
        // If each reply draws its own boundary, the lengths agree only as long as all boundaries
        // have the same size.
        EXPECT_EQ(headerValue(*head, "Content-Length"), headerValue(*reply, "Content-Length"));

        auto parts = multipartParts(bodyOf(*reply), boundary);
        ASSERT_TRUE(parts) << bodyOf(*reply);
        ASSERT_EQ(parts->size(), c.parts.size()) << c.range;
        for (std::size_t i = 0; i < parts->size(); ++i) {
            EXPECT_EQ((*parts)[i].contentType, "text/plain; charset=utf-8");
            EXPECT_EQ((*parts)[i].contentRange, c.parts[i].first);
            EXPECT_EQ((*parts)[i].body, c.parts[i].second);
        }
    }
}

TEST_F(StaticFilesTest, LastModifiedIsAnHttpDateInWholeSeconds) {
    EXPECT_EQ(headerValue(get("/dated.txt"), "Last-Modified"), "Sat, 06 May 2023 07:08:09 GMT");
    EXPECT_EQ(headerValue(get("/epoch.txt"), "Last-Modified"), std::nullopt);
    // Taken after the setup wrote the file, so the file's time cannot be later on the same clock.
    auto now = std::time(nullptr);
    auto fresh = headerValue(get("/hundred.txt"), "Last-Modified");
    ASSERT_TRUE(fresh);
    auto when = parseHttpDate(*fresh);
    ASSERT_TRUE(when) << *fresh;
    EXPECT_LE(*when, now);
    // Formatting the parsed time again must give the same text, which shows that the server sends
    // the one form httpDate produces.
    EXPECT_EQ(httpDate(*when), *fresh);
}

TEST_F(StaticFilesTest, ConditionalRequests) {
    const std::string same = "Sat, 06 May 2023 07:08:09 GMT";
    const std::string before = "Sat, 06 May 2023 07:08:08 GMT";
    const std::string after = "Sat, 06 May 2023 07:08:10 GMT";
    // If-Match takes precedence over If-Unmodified-Since, and If-None-Match over
    // If-Modified-Since, so the date is ignored where both are sent. The tag "abc" matches no
    // file: If-Match then fails with 412, while If-None-Match passes with 200. For a POST,
    // If-Modified-Since is ignored and a matching If-None-Match gives 412 in place of 304.
    struct Case {
        const char* method;
        const char* target;
        // Written without the last line break, which the loop adds; two fields in one case are
        // joined by a line break of their own.
        std::string fields;
        int status;
    } cases[] = {
        {"GET", "/dated.txt", "If-Modified-Since: " + same, 304},
        {"HEAD", "/dated.txt", "If-Modified-Since: " + after, 304},
        {"GET", "/dated.txt", "If-Modified-Since: " + before, 200},
        {"GET", "/dated.txt", "If-Modified-Since: not a date", 200},
        {"POST", "/dated.txt", "If-Modified-Since: " + same, 200},
        {"GET", "/dated.txt", "If-Unmodified-Since: " + before, 412},
        {"GET", "/dated.txt", "If-Unmodified-Since: " + same, 200},
        {"GET", "/dated.txt", "If-Match: *", 200},
        {"GET", "/dated.txt", "If-Match: \"abc\"", 412},
        {"GET", "/dated.txt", "If-Match: *\r\nIf-Unmodified-Since: " + before, 200},
        {"GET", "/dated.txt", "If-None-Match: *", 304},
        {"HEAD", "/dated.txt", "If-None-Match: *", 304},
        {"POST", "/dated.txt", "If-None-Match: *", 412},
        {"GET", "/dated.txt", "If-None-Match: \"abc\"\r\nIf-Modified-Since: " + same, 200},
        {"GET", "/epoch.txt", "If-Modified-Since: " + same, 200},
        {"GET", "/epoch.txt", "If-Unmodified-Since: " + before, 200},
        {"GET", "/list/", "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT", 304},
        {"GET", "/list/", "If-Modified-Since: " + before, 200},
    };
    RawClient client("127.0.0.1", port());
    for (const auto& c : cases) {
        std::string method = c.method;
        ASSERT_TRUE(client.send(request(method, c.target, c.fields + "\r\n")));
        // The client has to be told about HEAD, or it would take the next reply on this connection
        // for the missing body.
        auto reply = client.readResponse(method == "HEAD");
        ASSERT_TRUE(reply) << c.fields;
        EXPECT_EQ(statusOf(*reply), c.status) << method << " " << c.fields << "\n" << *reply;
        EXPECT_EQ(headerValue(*reply, "Access-Control-Allow-Origin"), "*") << c.fields;
        if (c.status == 304) {
            // A 304 has no body, so fields that describe one must be gone, even though the file's
            // type and size are known.
            for (const char* field : {"Content-Type", "Content-Length", "Content-Encoding"})
                EXPECT_EQ(headerValue(*reply, field), std::nullopt) << c.fields << " " << field;
        }
        if (c.status == 304 || c.status == 412) {
            EXPECT_EQ(bodyOf(*reply), "");
        } else if (method != "HEAD") {
            EXPECT_NE(bodyOf(*reply), "");
        }
    }
    // A file's 304 still says when the file changed; a 412 has no body.
    auto notModified = get("/dated.txt", "If-Modified-Since: " + same + "\r\n");
    EXPECT_EQ(headerValue(notModified, "Last-Modified"), same);
}

TEST_F(StaticFilesTest, IfRangeDecidesBetweenPartAndWhole) {
    struct Case {
        const char* target;
        // The date must equal the file's exactly, and one second earlier already gives the whole
        // file. A tag or an unreadable value never matches here. For epoch.bin even its true time
        // fails, because a zero time counts as unknown.
        std::string ifRange;
        int status;
    } cases[] = {
        {"/dated.txt", "Sat, 06 May 2023 07:08:09 GMT", 206},
        {"/dated.txt", "Sat, 06 May 2023 07:08:08 GMT", 200},
        {"/dated.txt", "\"some-tag\"", 200},
        {"/dated.txt", "garbage", 200},
        {"/epoch.bin", "Thu, 01 Jan 1970 00:00:00 GMT", 200},
    };
    for (const auto& c : cases) {
        auto reply = get(c.target, "Range: bytes=0-4\r\nIf-Range: " + c.ifRange + "\r\n");
        EXPECT_EQ(statusOf(reply), c.status) << c.ifRange << "\n" << reply;
    }
}

TEST_F(StaticFilesTest, AFileIsServedAsItIsAtTheTimeOfTheRequest) {
    auto path = folder().write("www/changing.txt", "first version");
    EXPECT_EQ(bodyOf(get("/changing.txt")), "first version");
    // The new text is longer than the old, so a length or content remembered from the first
    // request would show.
    folder().write("www/changing.txt", "the second, longer version");
    EXPECT_EQ(bodyOf(get("/changing.txt")), "the second, longer version");
    fs::remove(path);
    EXPECT_EQ(statusOf(get("/changing.txt")), 404);
}

TEST_F(StaticFilesTest, LargeFilesArriveWholeAndInSlices) {
    // The odd 17 bytes keep the size, 3145745, from being a multiple of any power-of-two buffer,
    // so the last read is a short one.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    // The factor 7 alone would repeat the letters every 26 bytes; i / 4096 shifts them by one more
    // in each block, which helps to reveal data sent from the wrong offset.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    folder().write("www/large.bin", large);

    RawClient client("127.0.0.1", port());
    // Both requests go out at once, so the second waits on the connection while the first reply is
    // sent. Its ranges add up to 1146746 bytes, less than the file, and so are answered as parts.
    ASSERT_TRUE(client.send(request("GET", "/large.bin") +
                            request("GET", "/large.bin", "Range: bytes=1000000-2000000,3000000-\r\n")));
    auto whole = client.readResponse(false, seconds(20));
    ASSERT_TRUE(whole);
    EXPECT_EQ(headerValue(*whole, "Content-Length"), std::to_string(large.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of both strings.
    EXPECT_TRUE(bodyOf(*whole) == large) << "the body differs from the file";

    auto slices = client.readResponse(false, seconds(20));
    ASSERT_TRUE(slices);
    auto type = headerValue(*slices, "Content-Type").value_or("");
    auto parts = multipartParts(bodyOf(*slices), type.substr(type.find('=') + 1));
    ASSERT_TRUE(parts && parts->size() == 2);
    // Both ends of a range are included, so 1000000-2000000 is 1000001 bytes.
    EXPECT_TRUE((*parts)[0].body == large.substr(1000000, 1000001));
    EXPECT_TRUE((*parts)[1].body == large.substr(3000000));
}

// Thousands of small ranges (gathered into large writes) beside large ones
// (sent from the file), in the order asked, each part byte-exact.
TEST_F(StaticFilesTest, ManySmallRangesBesideLargeOnesArriveInOrder) {
    std::string file(256 * 1024, '\0');
    // 13 * i modulo 26 only switches between two values, so neighbouring one-byte ranges often
    // hold the same letter. The order is therefore proved by the Content-Range of each part, and
    // the body shows that the bytes fit it.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('A' + (i * 13 + i / 977) % 26);
    folder().write("www/ranges.bin", file);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // first, last
    for (std::uint64_t i = 0; i < 2000; ++i) ranges.emplace_back(2 * i, 2 * i);  // one byte each
    ranges.emplace_back(10000, 10000 + 4095);   // the largest slice still gathered
    ranges.emplace_back(20000, 20000 + 4096);   // the smallest sent from the file
    ranges.emplace_back(100000, 100000 + 70000);
    // These run backwards and touch each other, so a server that sorted or merged ranges would be
    // caught. All ranges together ask for 84194 of 262144 bytes, which stays below the point where
    // the whole file is sent instead.
    for (std::uint64_t i = 0; i < 2000; ++i) ranges.emplace_back(250000 - 2 * i, 250000 - 2 * i + 1);
    std::string field = "Range: bytes=";
    // The comma is left out only right after the "=", that is, before the first range.
    for (const auto& [first, last] : ranges)
        field += (field.back() == '=' ? "" : ",") + std::to_string(first) + "-" + std::to_string(last);

    RawClient client("127.0.0.1", port());
    ASSERT_TRUE(client.send(request("GET", "/ranges.bin", field + "\r\n")));
    auto reply = client.readResponse(false, seconds(20));
    ASSERT_TRUE(reply);
    ASSERT_EQ(statusOf(*reply), 206);
    auto type = headerValue(*reply, "Content-Type").value_or("");
    auto parts = multipartParts(bodyOf(*reply), type.substr(type.find('=') + 1));
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto& [first, last] = ranges[i];
        // ByteRange takes a start and a length, while the pairs hold first and last, hence the +
        // 1.
        ASSERT_EQ((*parts)[i].contentRange, contentRange(ByteRange{first, last - first + 1}, file.size())) << i;
        ASSERT_TRUE((*parts)[i].body == file.substr(first, last - first + 1)) << "part " << i << " differs";
    }
}

TEST_F(StaticFilesTest, AFileThatShrinksWhileSentEndsTheConnection) {
    auto path = folder().path() / "www" / "shrinking.bin";
    const std::uintmax_t fullSize = 256u * 1024 * 1024;  // far beyond what the sockets buffer
    folder().write("www/shrinking.bin", "");
    fs::resize_file(path, fullSize);  // sparse: no disk space used

    RawClient client("127.0.0.1", port());
    ASSERT_TRUE(client.send(request("GET", "/shrinking.bin")));
    auto head = client.readHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(headerValue(*head, "Content-Length"), std::to_string(fullSize));
    fs::resize_file(path, 1024 * 1024);
    // The promised length can no longer be sent: the server must close
    // rather than wait or pad.
    EXPECT_TRUE(client.closedWithin(seconds(20)));
    EXPECT_EQ(bodyOf(get("/hundred.txt")), hundred);  // and it goes on serving
    fs::remove(path);
}

#ifndef _WIN32
// Makes a special file of each kind that can be made here; false for those
// that cannot (devices need the right to make them).
bool makeSpecialFile(const fs::path& path, std::string_view kind) {
    if (kind == "socket") {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string text = path.string();
        if (text.size() >= sizeof address.sun_path) return false;
        text.copy(address.sun_path, text.size());
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);  // the name stays, with nobody listening
        return bound;
    }
    if (kind == "fifo") return ::mkfifo(path.c_str(), 0644) == 0;
    if (kind == "null device") return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    if (kind == "device without a driver") return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(0, 0)) == 0;
    return false;
}

TEST_F(StaticFilesTest, SpecialFilesAreForbidden) {
    const char* kinds[] = {"socket", "fifo", "null device", "device without a driver"};
    int made = 0;
    for (const char* kind : kinds) {
        std::string name = std::string("special-") + kind;
        for (auto& c : name) c = c == ' ' ? '-' : c;
        if (!makeSpecialFile(folder().path() / "www" / name, kind)) continue;
        ++made;
        auto reply = get("/" + name);
        EXPECT_EQ(statusOf(reply), 403) << kind << "\n" << reply;
        EXPECT_EQ(bodyOf(reply), "403 Forbidden\n") << kind;
        fs::remove(folder().path() / "www" / name);
    }
    EXPECT_GE(made, 2) << "a socket and a FIFO can be made anywhere";
}
#endif

// Where a reply's body piece is held in memory; nothing for a file slice
// or a multipart body.
const char* heldAt(const BodyPiece& piece) {
    return std::visit(
        [](const auto& held) -> const char* {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::string>) return held.data();
            else if constexpr (std::is_same_v<Held, SharedBytes>) return held->data();
            else return nullptr;  // made or read only as it is sent
        },
        piece);
}

std::string bodyBytes(const Response& response) {
    std::string body;
    for (const auto& piece : response.body()) {
        const char* at = heldAt(piece);
        std::size_t size = std::visit(
            [](const auto& held) -> std::size_t {
                using Held = std::decay_t<decltype(held)>;
                if constexpr (std::is_same_v<Held, std::string>) return held.size();
                else if constexpr (std::is_same_v<Held, SharedBytes>) return held->size();
                else return 0;
            },
            piece);
        if (at) body.append(at, size);
    }
    return body;
}

// Replies built in-process, each held as its connection holds it until it
// is sent: what they hold of a listing's page.
class HeldReplies {
public:
    explicit HeldReplies(std::string root) : root_(std::move(root)) {}

    // The reply to a GET of `target`, built and held.
    const Response& get(const std::string& target) {
        auto& held = replies_.emplace_back(std::make_unique<Held>(context_, target));
        bool done = false;
        boost::asio::co_spawn(
            context_,
            [&]() -> boost::asio::awaitable<void> {
                co_await serveStatic(held->response, held->request, root_, types_);
                done = true;
            },
            boost::asio::detached);
        runUntil(context_, [&] { return done; });
        EXPECT_TRUE(done) << target;
        return held->response;
    }

private:
    struct Held {
        Held(boost::asio::io_context& context, const std::string& target)
            : sockets(loopbackPair(context)), request{head, target, ""} {
            head.setRequestLine("GET", target, 11);
            head.addField("Host", "127.0.0.1");
        }
        std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> sockets;
        RequestBuffer buffer;
        Response response{sockets.first, buffer};
        RequestHead head;
        Request request;
    };
    boost::asio::io_context context_;
    std::string root_;
    TypeTable types_{ExtensionTypes{}};
    std::vector<std::unique_ptr<Held>> replies_;
};

TEST(StaticFilesListingPages, RepliesOfAFolderAsItStandsShareOnePageAndAChangedFolderGetsANewOne) {
    TempFolder folder;
    for (int i = 0; i < 2000; ++i) folder.write("www/many/entry-" + std::to_string(10000 + i) + ".txt", "");
    const auto many = folder.path() / "www" / "many";
    setModificationTime(many, datedTime);  // long settled
    HeldReplies replies((folder.path() / "www").string());

    const Response& first = replies.get("/many/");
    const Response& second = replies.get("/many/");
    std::string page = "<pre>\n";
    for (int i = 0; i < 2000; ++i) {
        std::string name = "entry-" + std::to_string(10000 + i) + ".txt";
        page += "<a href=\"" + name + "\">" + name + "</a>\n";
    }
    page += "</pre>\n";
    EXPECT_TRUE(bodyBytes(first) == page) << "the listing's bytes differ";
    EXPECT_EQ(first.bodySize(), page.size());
    ASSERT_EQ(second.body().size(), first.body().size());
    ASSERT_GT(first.body().size(), 1u) << "a page of 92 KB comes in pieces";
    for (std::size_t i = 0; i < first.body().size(); ++i)
        EXPECT_EQ(heldAt(second.body()[i]), heldAt(first.body()[i])) << "piece " << i << " is held twice";

    // The folder changes, and with it its time: its page is read afresh,
    // while the old one still goes to the replies that hold it.
    folder.write("www/many/entry-00000.txt", "");
    const Response& changed = replies.get("/many/");
    std::string changedPage = "<pre>\n<a href=\"entry-00000.txt\">entry-00000.txt</a>\n" + page.substr(6);
    EXPECT_TRUE(bodyBytes(changed) == changedPage) << "the changed folder's listing differs";
    EXPECT_TRUE(bodyBytes(first) == page);
}

// A listing takes time in proportion to its folder; while it is built, the
// worker that asked for it goes on with its other connections.
TEST(StaticFilesOneWorker, AnotherRequestIsAnsweredWhileALargeListingIsBuilt) {
#ifdef _WIN32
    // The listing pool is the same code everywhere; under Wine each new file
    // costs a walk of its folder, and making this one would take hours.
    GTEST_SKIP() << "making 100,000 files takes too long under Wine";
#endif
    constexpr int entryCount = 100'000;
    TempFolder folder;
    folder.write("www/small.txt", "small");
    folder.makeFolder("www/large");
    std::string expected = "<pre>\n";
    for (int i = 0; i < entryCount; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "e%06d", i);
        std::ofstream(folder.path() / "www" / "large" / name).flush();
        expected += std::string("<a href=\"") + name + "\">" + name + "</a>\n";
    }
    expected += "</pre>\n";
    const std::string root = (folder.path() / "www").string();
    const TypeTable types(ExtensionTypes{});
    LiveServer server(
        [&](Response& response, const Request& request) -> boost::asio::awaitable<void> {
            co_await serveStatic(response, request, root, types);
        },
        1);

    // A first request leaves the connection waiting for its next one, so
    // that the worker reads the listing's request as soon as it arrives,
    // before it sees the other connection.
    RawClient listing("127.0.0.1", server.port());
    ASSERT_TRUE(listing.send(request("GET", "/small.txt")));
    ASSERT_TRUE(listing.readResponse());
    ASSERT_TRUE(listing.send(request("GET", "/large/")));
    // With one worker, this request can only be answered by the worker that
    // is building the listing.
    auto small = exchange(server.port(), request("GET", "/small.txt", "Connection: close\r\n"));
    EXPECT_EQ(bodyOf(small), "small") << small;
    EXPECT_FALSE(listing.anythingArrived())
        << "the listing's reply had begun before the other request was answered";

    auto reply = listing.readResponse(false, seconds(60));
    ASSERT_TRUE(reply);
    EXPECT_EQ(statusOf(*reply), 200);
    EXPECT_EQ(headerValue(*reply, "Content-Length"), std::to_string(expected.size()));
    EXPECT_TRUE(bodyOf(*reply) == expected) << "the listing's bytes differ";
}

// A file of 10 MiB asked for in 10,000 ranges of its first 1,000 bytes: a
// multipart reply of 11 MiB, all of it parts made into pieces, more than
// the system queues for a peer that reads nothing.
struct ManyRanges {
    // A peer's own queue would otherwise take in much of the reply unread.
    static constexpr int receiveBuffer = 16 * 1024;
    static constexpr std::uint64_t fileSize = 10 << 20;
    TempFolder folder;
    std::string root = (folder.path() / "www").string();
    TypeTable types{ExtensionTypes{{".thing", "text/x-thing"}}};
    std::string start;  // the first bytes of the file; the rest are zeros
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // first, last
    std::string request;

    ManyRanges() {
        for (int i = 0; i < 1000; ++i) start += static_cast<char>('a' + i % 26);
        fs::resize_file(folder.write("www/ranges.thing", start), fileSize);  // sparse
        std::string field = "bytes=0-999";
        ranges.emplace_back(0, 999);
        for (int i = 1; i < 10000; ++i) {
            field += ",0-999";
            ranges.emplace_back(0, 999);
        }
        request = skarnveld::testing::request("GET", "/ranges.thing", "Range: " + field + "\r\n");
    }
    Handler handler() {
        return [this](Response& response, const Request& request) -> boost::asio::awaitable<void> {
            co_await serveStatic(response, request, root, types);
        };
    }
    // The body the reply must have, made the plain way, with the reply's
    // own boundary.
    std::string expectedBody(const std::string& reply) const {
        std::string type = headerValue(reply, "Content-Type").value_or("");
        std::string boundary = type.substr(type.find('=') + 1);
        std::string body;
        for (const auto& [first, last] : ranges) {
            body += body.empty() ? "--" : "\r\n--";
            // A text type gets its charset.
            body += boundary + "\r\nContent-Type: text/x-thing; charset=utf-8\r\nContent-Range: bytes " +
                    std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(fileSize) +
                    "\r\n\r\n" + start.substr(first, last - first + 1);
        }
        return body + "\r\n--" + boundary + "--\r\n";
    }
};

// The most the budget shows held over `samples` looks a millisecond apart.
std::size_t mostHeld(const ReplyBudget& budget, int samples) {
    std::size_t most = 0;
    for (int i = 0; i < samples; ++i) {
        most = std::max(most, budget.held());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return most;
}

bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

TEST(ManyRangeReplies, APeerThatDoesNotReadHoldsOnePieceNotTheReply) {
    ManyRanges ranges;
    LiveServer server(ranges.handler(), 1);
    const ReplyBudget& budget = server.server().replyBudget();
    RawClient client("127.0.0.1", server.port(), ManyRanges::receiveBuffer);
    ASSERT_TRUE(client.send(ranges.request));
    // The reply stalls once the system's queues are full, with what the
    // server still keeps held against the budget.
    ASSERT_TRUE(waitFor([&] { return budget.held() > 0; }));
    std::size_t most = mostHeld(budget, 200);
    EXPECT_LE(most, replyPieceBytes);

    auto reply = client.readResponse(false, seconds(30));
    ASSERT_TRUE(reply);
    EXPECT_EQ(statusOf(*reply), 206);
    std::string expected = ranges.expectedBody(*reply);
    EXPECT_EQ(headerValue(*reply, "Content-Length"), std::to_string(expected.size()));
    EXPECT_TRUE(bodyOf(*reply) == expected) << "the parts differ";
    EXPECT_TRUE(waitFor([&] { return budget.held() == 0; })) << budget.held();
}

// Three peers that read nothing, room for two pieces: the third waits, one
// of the others is reset to make room, and the two left are served whole.
// On two workers, the shed may be asked of the other one.
TEST(ManyRangeReplies, ABudgetFullOfPeersThatDoNotReadShedsOneForTheNext) {
    ManyRanges ranges;
    LiveServer server(ranges.handler(), 2, headBudgetBytes, 2 * replyPieceBytes);
    const ReplyBudget& budget = server.server().replyBudget();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>("127.0.0.1", server.port(), ManyRanges::receiveBuffer));
        ASSERT_TRUE(clients.back()->send(ranges.request));
    }
    ASSERT_TRUE(waitFor([&] { return budget.sheds() == 1 && budget.held() == budget.limit() && budget.wanted() == 0; }))
        << "sheds " << budget.sheds() << ", held " << budget.held() << ", wanted " << budget.wanted();
    EXPECT_LE(mostHeld(budget, 100), budget.limit());

    int whole = 0;
    for (auto& client : clients) {
        auto reply = client->readResponse(false, seconds(30));
        if (!reply) continue;  // the one reset
        EXPECT_TRUE(bodyOf(*reply) == ranges.expectedBody(*reply)) << "the parts differ";
        ++whole;
    }
    EXPECT_EQ(whole, 2);
    EXPECT_EQ(budget.sheds(), 1u);
    EXPECT_TRUE(waitFor([&] { return budget.held() == 0; })) << budget.held();
}

} // namespace
} // namespace skarnveld::testing
