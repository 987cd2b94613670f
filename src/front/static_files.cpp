#include "front/static_files.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "front/folder_listing.hpp"
#include "front/listing_threads.hpp"
#include "front/static_path.hpp"
#include "http/byte_ranges.hpp"
#include "http/content_sniff.hpp"
#include "http/error_reply.hpp"
#include "http/http_date.hpp"
#include "http/percent_encode.hpp"
#include "http/preconditions.hpp"
#include "net/give_others_a_turn.hpp"
#include "platform/file.hpp"
#include "platform/path_text.hpp"

#include <array>
#include <optional>
#include <random>

namespace skarnveld {

namespace {
namespace http = boost::beast::http;

#ifdef _WIN32
constexpr bool windowsNames = true;
#else
constexpr bool windowsNames = false;
#endif

void redirect(Response& response, const Request& request, std::string location) {
    if (!request.rawQuery.empty()) {
        location += '?';
        location += request.rawQuery;
    }
    response.set("Location", location);
    response.writeStatus(301);
}

void replyFileError(Response& response, const std::error_code& ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
        replyPlainError(response, "404 page not found", 404);
    } else if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
               ec == std::errc::no_such_device_or_address) {
        // The last is what opening a socket, or a device without a driver,
        // gives: special files, no part of a page, as the others that open.
        replyPlainError(response, "403 Forbidden", 403);
    } else {
        replyPlainError(response, "500 Internal Server Error", 500);
    }
}

// The modification time in whole seconds; none for a time of zero, which
// systems report when they keep no time.
std::optional<std::int64_t> modifiedTime(const FileStatus& status) {
    if (status.modifiedSeconds == 0 && status.modifiedNanoseconds == 0) return std::nullopt;
    return status.modifiedSeconds;
}

void setLastModified(Response& response, std::optional<std::int64_t> modified) {
    if (modified) response.set("Last-Modified", httpDate(static_cast<std::time_t>(*modified)));
}

ConditionalFields conditionalFields(const Request& request) {
    const auto& header = request.header;
    return ConditionalFields{
        header.method() == http::verb::get || header.method() == http::verb::head,
        header["If-Match"],
        header["If-Unmodified-Since"],
        header["If-None-Match"],
        header["If-Modified-Since"],
        header["If-Range"],
    };
}

std::string_view extensionOf(std::string_view name) {
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

std::string multipartBoundary() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string boundary;
    for (int word = 0; word < 2; ++word) appendHex(boundary, random(), 16);
    return boundary;
}

struct OpenedFile {
    std::shared_ptr<OpenFile> file;
    FileStatus status;
};

// The file at `path` when it opens and is a regular file.
std::optional<OpenedFile> openRegularFile(const std::filesystem::path& path) {
    std::error_code ec;
    OpenedFile opened{openForReading(path, ec), {}};
    if (ec || opened.file->status(opened.status) || opened.status.kind != FileKind::regular) return std::nullopt;
    return opened;
}

// The file's content type: by its extension, else sniffed from its first
// bytes. Nothing when those bytes cannot be read.
std::optional<std::string> contentTypeOf(const OpenFile& file, std::string_view name, const TypeTable& types) {
    std::string type(types.lookup(extensionOf(name)));
    if (!type.empty()) return type;
    std::array<char, sniffLength> head;
    std::error_code ec;
    std::size_t got = file.readAt(0, head.data(), head.size(), ec);
    if (ec) return std::nullopt;
    return std::string(sniffContentType(std::string_view(head.data(), got)));
}

// Ranges walked between two turns of the worker's other connections: a
// field of 16,382 ranges takes a quarter of a millisecond to walk.
constexpr std::uint64_t rangesPerTurn = 2048;

// What a Range field asks of the file, and the length of the multipart body
// those ranges would make, from one walk of the field.
struct AskedRanges {
    RangeSummary summary;
    std::uint64_t multipartLength = 0;
};

boost::asio::awaitable<AskedRanges> walkRanges(std::string_view field, std::uint64_t size, const PartHeads& heads) {
    AskedRanges asked;
    MultipartLength length(heads);
    ByteRangeCursor cursor(field, size);
    while (auto range = cursor.next()) {
        asked.summary.add(*range);
        length.add(*range);
        if (asked.summary.count % rangesPerTurn == 0) co_await giveOthersATurn();
    }
    asked.summary.close(cursor);
    asked.multipartLength = length.total();
    co_return asked;
}

// The whole file, one range, or several as multipart/byteranges, whose
// parts are made from the field and the file as the reply is sent. A Range
// field that is refused gets its 416 reply.
boost::asio::awaitable<void> writeFileReply(Response& response, const Request& request,
                                            const ConditionalFields& conditions, std::optional<std::int64_t> modified,
                                            std::shared_ptr<const OpenFile> file, const std::string& type,
                                            std::uint64_t size) {
    std::string_view rangeField = request.header["Range"];
    AskedRanges asked;  // none: the whole file
    std::string boundary;
    if (!rangeField.empty() && ifRangeHolds(conditions, modified)) {
        boundary = multipartBoundary();
        asked = co_await walkRanges(rangeField, size, PartHeads(boundary, type, size));
        switch (asked.summary.kind) {
        case RangeRequest::Kind::malformed:
            replyPlainError(response, "invalid range", 416);
            co_return;
        case RangeRequest::Kind::noOverlap:
            if (size == 0) break;  // some clients ask every request for a range; an empty file is simply sent
            response.set("Content-Range", "bytes */" + std::to_string(size));
            replyPlainError(response, "invalid range: failed to overlap", 416);
            co_return;
        case RangeRequest::Kind::ranges:
            break;
        }
        // Asking for more than the whole file in pieces is served as the whole file.
        if (asked.summary.totalLength > size) asked = {};
    }
    setLastModified(response, modified);
    response.set("Accept-Ranges", "bytes");
    const RangeSummary& ranges = asked.summary;
    if (ranges.count == 0) {
        response.set("Content-Type", type);
        response.writeStatus(200);
        response.writeFile(file, 0, size);
    } else if (ranges.count == 1) {
        response.set("Content-Type", type);
        response.set("Content-Range", contentRange(ranges.first, size));
        response.writeStatus(206);
        response.writeFile(file, ranges.first.first, ranges.first.length);
    } else {
        response.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        response.writeStatus(206);
        response.writeMultipart(
            MultipartRanges{std::move(file), size, rangeField, type, std::move(boundary), asked.multipartLength});
    }
}

boost::asio::awaitable<void> serveFile(Response& response, const Request& request,
                                       std::shared_ptr<const OpenFile> file, const FileStatus& status,
                                       std::string_view name, const TypeTable& types) {
    auto modified = modifiedTime(status);
    ConditionalFields conditions = conditionalFields(request);
    switch (evaluatePreconditions(conditions, modified)) {
    case Precondition::failed:
        setLastModified(response, modified);
        response.writeStatus(412);
        co_return;
    case Precondition::notModified:
        setLastModified(response, modified);
        response.writeStatus(304);
        co_return;
    case Precondition::proceed:
        break;
    }
    auto type = contentTypeOf(*file, name, types);
    if (!type) {
        replyPlainError(response, "500 Internal Server Error", 500);
        co_return;
    }
    co_await writeFileReply(response, request, conditions, modified, std::move(file), *type, status.size);
}

boost::asio::awaitable<void> serveListing(Response& response, const Request& request, const std::filesystem::path& path,
                                          std::shared_ptr<const OpenFile> folder, const FileStatus& status) {
    auto modified = modifiedTime(status);
    ConditionalFields conditions = conditionalFields(request);
    ConditionalFields sinceOnly{conditions.getOrHead, {}, {}, {}, conditions.ifModifiedSince, {}};
    if (evaluatePreconditions(sinceOnly, modified) == Precondition::notModified) {
        response.writeStatus(304);
        co_return;
    }

    // A client that leaves while its listing waits takes its request along:
    // a build nobody waits for any more never starts.
    FolderState state{pathText(path), status.modifiedSeconds, status.modifiedNanoseconds};
    auto listing = co_await response.unlessClientEnds(listingOffWorker(std::move(state), std::move(folder)));
    if (!listing) co_return;
    const SharedListing& page = *listing;
    if (page->error) {
        logLine("http: error reading directory: %v", {page->error});
        replyPlainError(response, "Error reading directory", 500);
        co_return;
    }
    setLastModified(response, modified);
    response.set("Content-Type", "text/html; charset=utf-8");
    // Each piece keeps the whole page, which every reply of it shares.
    for (const auto& chunk : page->chunks) response.writeShared(SharedBytes(page, &chunk));
}

} // namespace

boost::asio::awaitable<void> serveStatic(Response& response, const Request& request, std::string_view root,
                                         const TypeTable& types) {
    std::string path = request.path;
    if (!path.starts_with('/')) path.insert(0, "/");
    // Before any look at the folder, so the page has one address.
    if (path.ends_with("/index.html")) {
        redirect(response, request, "./");
        co_return;
    }
    std::string cleaned = cleanUrlPath(path);
    if (!isSafeFolderPath(cleaned, windowsNames)) {
        replyPlainError(response, "500 Internal Server Error", 500);
        co_return;
    }

    std::filesystem::path target = pathFromText(root) / pathFromText(std::string_view(cleaned).substr(1));
    bool trailingSlash = path.ends_with('/');

    // Most requests for the page are a folder with its index.html: trying
    // that first spares opening the folder. Only a folder can hold the
    // index, so all that is left to know is whether it may be read.
    std::error_code ec;
    if (trailingSlash) {
        if (auto index = openRegularFile(target / "index.html")) {
            if ((ec = checkReadable(target))) {
                replyFileError(response, ec);
                co_return;
            }
            co_await serveFile(response, request, index->file, index->status, "index.html", types);
            co_return;
        }
    }

    auto file = openForReading(target, ec);
    FileStatus status;
    if (!ec) ec = file->status(status);
    if (ec) {
        replyFileError(response, ec);
        co_return;
    }

    // One address per folder (with "/") and per file (without), by relative
    // redirects that keep the query.
    bool isFolder = status.kind == FileKind::folder;
    if (isFolder && !trailingSlash) {
        redirect(response, request, listingLink(std::string(lastSegment(path)) + "/"));
        co_return;
    }
    if (!isFolder && trailingSlash) {
        std::string_view base = lastSegment(path);
        if (base == "/" || base == ".") base = {};
        redirect(response, request, "../" + percentEncodePath(base));
        co_return;
    }

    if (isFolder) {  // with a trailing "/" and no index.html, as tried above
        co_await serveListing(response, request, target, std::move(file), status);
        co_return;
    }
    if (status.kind != FileKind::regular) {
        // Pipes, sockets and devices are no part of a page.
        replyPlainError(response, "403 Forbidden", 403);
        co_return;
    }
    co_await serveFile(response, request, file, status, lastSegment(cleaned), types);
    co_return;
}

} // namespace skarnveld
