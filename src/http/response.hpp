#pragma once
// The reply under construction for one request, and the way to take the
// connection away from HTTP.

#include "http/client_end.hpp"
#include "http/head_memory.hpp"
#include "http/multipart_ranges.hpp"
#include "platform/file.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <exception>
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

// Bytes held elsewhere and shared with other replies (a folder listing's
// page): sent from where they are, never copied per reply.
using SharedBytes = std::shared_ptr<const std::string>;

// The body in order: bytes held here, file slices, shared bytes, and
// multipart bodies made from a file as they are sent.
using BodyPiece = std::variant<std::string, FileSlice, SharedBytes, MultipartRanges>;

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
    // Appends `length` bytes of `file` from `offset`, like write. The file
    // stays open until the reply is sent; the bytes are read only then.
    void writeFile(std::shared_ptr<const OpenFile> file, std::uint64_t offset, std::uint64_t length);
    // Appends bytes that stay where they are, held until the reply is sent.
    void writeShared(SharedBytes bytes);
    // Appends a multipart body, like write; it is made only as it is sent.
    void writeMultipart(MultipartRanges body);

    // Waits for `wait` (which gives nothing when cancelled) unless the
    // client ends the connection first (see untilClientEnds): then `wait` is
    // cancelled, this gives nothing, and the connection ends without a
    // reply. For slow work that is not worth doing for a client that has
    // gone. Both have completed when it returns.
    template <typename T>
    boost::asio::awaitable<std::optional<T>> unlessClientEnds(boost::asio::awaitable<std::optional<T>> wait);
    bool endsWithoutReply() const { return endsWithoutReply_; }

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
    bool endsWithoutReply_ = false;
};

template <typename T>
boost::asio::awaitable<std::optional<T>> Response::unlessClientEnds(boost::asio::awaitable<std::optional<T>> wait) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    // The group cancels the side that loses and waits for it to end.
    auto [order, waitFailure, result, watchFailure] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(wait), asio::deferred),
                                                         asio::co_spawn(executor, untilClientEnds(socket_), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (watchFailure) std::rethrow_exception(watchFailure);
    if (order[0] == 1) {
        // Whatever `wait` came to, cancelled, nobody is left to take it.
        endsWithoutReply_ = true;
        co_return std::nullopt;
    }
    if (waitFailure) std::rethrow_exception(waitFailure);
    co_return std::move(result);
}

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
