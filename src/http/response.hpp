#pragma once
// The reply under construction for one request, and the way to take the
// connection away from HTTP.

#include "http/head_memory.hpp"
#include "http/multipart_ranges.hpp"
#include "platform/file.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace skarnveld {

// The connection after a takeover: the socket and whatever the server had
// already read past the request.
struct TakenOverConnection {
    boost::asio::ip::tcp::socket socket;
    std::string bytesRead;
};

// Part of an open file, sent from the file itself once the head is out.
struct FileSlice {
    std::shared_ptr<const OpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The body in order: bytes held here, file slices between them, and
// multipart bodies made from a file as they are sent.
using BodyPiece = std::variant<std::string, FileSlice, MultipartRanges>;

class Response {
public:
    Response(boost::asio::ip::tcp::socket& socket, RequestBuffer& readBuffer)
        : socket_(socket), readBuffer_(readBuffer) {}
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    // Sets a header field, replacing earlier values of that name; ignored
    // once the status has been written.
    void set(std::string_view name, std::string_view value);
    // The first status wins.
    void writeStatus(unsigned status);
    // Appends body bytes; without a status, the status is 200.
    void write(std::string_view bytes);
    // Appends body bytes as a piece of their own, taken over rather than
    // copied: a large body made in pieces is held once, never joined.
    void writePiece(std::string bytes);
    // Appends `length` bytes of `file` from `offset`, like write. The file
    // stays open until the reply is sent; the bytes are read only then.
    void writeFile(std::shared_ptr<const OpenFile> file, std::uint64_t offset, std::uint64_t length);
    // Appends a multipart body, like write; it is made only as it is sent.
    void writeMultipart(MultipartRanges body);

    // Hands the connection over; the server then never touches it again.
    // Nothing if it was already taken.
    std::optional<TakenOverConnection> takeOver();

    bool takenOver() const { return takenOver_; }
    unsigned status() const { return status_ ? *status_ : 200; }
    const boost::beast::http::fields& fields() const { return fields_; }
    const std::vector<BodyPiece>& body() const { return body_; }
    std::uint64_t bodySize() const { return bodySize_; }

private:
    boost::asio::ip::tcp::socket& socket_;
    RequestBuffer& readBuffer_;
    boost::beast::http::fields fields_;
    std::optional<unsigned> status_;
    std::vector<BodyPiece> body_;
    std::uint64_t bodySize_ = 0;
    bool takenOver_ = false;
};

// Whether a reply with this status carries a body (and Content-Length).
bool statusAllowsBody(unsigned status);

// The head of a reply: status line with the standard reason, the fields in
// the order set, Date, Content-Length (none for 1xx, 204 and 304),
// "Connection: close" when the connection ends after it, and the blank line.
std::string serializeHead(unsigned status, const boost::beast::http::fields& fields,
                          std::uint64_t contentLength, bool keepAlive, std::string_view date);

// The head and then the body, unless `headRequest`.
std::string serializeReply(unsigned status, const boost::beast::http::fields& fields,
                           std::string_view body, bool headRequest, bool keepAlive,
                           std::string_view date);

} // namespace skarnveld
