#include "http/connection.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "http/close_after_reply.hpp"
#include "http/header_tokens.hpp"
#include "http/http_date.hpp"
#include "http/reply_counts.hpp"
#include "http/request_reader.hpp"
#include "http/request_target.hpp"
#include "memory/open_connections.hpp"
#include "net/as_tuple.hpp"
#include "net/give_others_a_turn.hpp"
#include "net/tune_connection.hpp"
#include "platform/descriptor_count.hpp"
#include "platform/send_file.hpp"
#include "platform/socket_tuning.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <optional>
#include <chrono>
#include <ctime>
#include <stdexcept>

namespace skarnveld {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Errors that mean the peer sent something that is not HTTP, as opposed to
// the connection failing underneath.
bool isMalformedRequest(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::need_buffer && ec != http::error::need_more;
}

// The server's own answer to a request it will not hand to the handler;
// the connection ends after it. `shed`: see refusalCounter.
asio::awaitable<void> refuseAndClose(tcp::socket& socket, http::status status, bool shed) {
    countReply(static_cast<unsigned>(status), shed);
    http::fields fields;
    fields.set(http::field::content_type, "text/plain; charset=utf-8");
    std::string body = std::to_string(static_cast<unsigned>(status)) + " " +
                       std::string(http::obsolete_reason(status));
    std::string reply = serializeReply(static_cast<unsigned>(status), fields, body, false, false,
                                       httpDate(std::time(nullptr)));
    co_await asio::async_write(socket, asio::buffer(reply), asTuple);
    co_await closeAfterReply(socket);
}

// Reads and drops the rest of the request body so the next request can be
// parsed. False when the body is too large to be worth reading or the
// connection failed.
asio::awaitable<bool> discardBody(tcp::socket& socket, RequestBuffer& buffer, RequestParser& parser) {
    while (!parser.is_done()) {
        auto [ec, n] = co_await http::async_read_some(socket, buffer, parser, asTuple);
        if (ec) co_return false;
        if (parser.bodyBytes() > maxDiscardedBodyBytes) co_return false;
    }
    co_return true;
}

// Slices up to this size are read into the gathered bytes instead of being
// sent from the file, and the gathered bytes go out once they reach
// gatherBytes: a reply of thousands of small ranges then takes a few large
// writes instead of two calls and a packet per range.
constexpr std::uint64_t smallSliceBytes = gatheredRangeBytes;
constexpr std::size_t gatherBytes = replyPieceBytes;

// Writes a piece held against the budget: at once as far as the socket
// takes it, and what is left marked as waiting for the peer, for only then
// may the budget shed it. A piece taken whole lets the worker's other
// connections run before the next is made.
asio::awaitable<boost::system::error_code> writePiece(tcp::socket& socket, std::string_view piece, ReplyHold& hold) {
    boost::system::error_code ec;
    std::size_t sent = socket.write_some(asio::buffer(piece), ec);
    if (ec == asio::error::would_block) ec = {};
    if (ec) co_return ec;
    if (sent == piece.size()) {
        co_await giveOthersATurn();
        co_return ec;
    }
    hold.waitsForPeer();
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(piece.substr(sent)), asTuple);
    co_return writeError;
}

// Sends a multipart body after `pending`, a piece at a time, each made once
// the one before is out and the budget has room for it: a peer that stops
// reading leaves one piece in memory, not the reply, and the parts are made
// in turns that let the worker's other connections run between them.
asio::awaitable<boost::system::error_code> sendParts(tcp::socket& socket, std::string& pending,
                                                     const MultipartRanges& body, ReplyHold& hold) {
    MultipartParts parts(body);
    std::string piece = std::move(pending);
    pending.clear();
    while (!parts.done()) {
        if (!co_await hold.holds(replyPieceBytes)) co_return asio::error::connection_reset;  // shed
        piece.reserve(replyPieceBytes);
        std::error_code readError;
        auto large = parts.fill(piece, replyPieceBytes, readError);
        // A file that shrank since the head went out cannot keep its promise.
        if (readError) co_return asio::error::eof;
        auto ec = co_await writePiece(socket, piece, hold);
        piece = std::string();  // gone before the next is asked for
        hold.keepsOnly(0);
        if (!ec && large) ec = co_await sendFileSlice(socket, {}, *body.file, large->first, large->length);
        if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
}

// Writes the head (taken from `pending`) and, when `withBody`, the body
// pieces in order. Bytes in memory and small file slices are gathered and
// go out with the next large file slice or shared piece, or once there are
// enough of them, or at the end; large file slices are sent from the file,
// and shared pieces from where they are held (each reply of a page that
// many read holds no copy of it).
asio::awaitable<boost::system::error_code> sendReply(tcp::socket& socket, std::string& pending,
                                                     const Response& response, bool withBody, ReplyHold& hold) {
    if (withBody) {
        for (const auto& piece : response.body()) {
            if (const auto* bytes = std::get_if<std::string>(&piece)) {
                pending += *bytes;
            } else if (const auto* shared = std::get_if<SharedBytes>(&piece)) {
                if (pending.size() + (*shared)->size() < gatherBytes) {
                    pending += **shared;
                    continue;
                }
                std::array<asio::const_buffer, 2> both{asio::buffer(pending), asio::buffer(**shared)};
                auto [ec, written] = co_await asio::async_write(socket, both, asTuple);
                if (ec) co_return ec;
                pending.clear();
                continue;
            } else if (const auto* multipart = std::get_if<MultipartRanges>(&piece)) {
                auto ec = co_await sendParts(socket, pending, *multipart, hold);
                if (ec) co_return ec;
                continue;
            } else if (const auto& slice = std::get<FileSlice>(piece); slice.length <= smallSliceBytes) {
                std::size_t at = pending.size();
                pending.resize(at + slice.length);
                std::error_code ec;
                std::size_t read = slice.file->readAt(slice.offset, pending.data() + at, slice.length, ec);
                // A file that shrank since the head went out cannot keep its promise.
                if (ec || read != slice.length) co_return asio::error::eof;
            } else {
                auto ec = co_await sendFileSlice(socket, pending, *slice.file, slice.offset, slice.length);
                if (ec) co_return ec;
                pending.clear();
                continue;
            }
            if (pending.size() >= gatherBytes) {
                auto [ec, written] = co_await asio::async_write(socket, asio::buffer(pending), asTuple);
                if (ec) co_return ec;
                pending.clear();
            }
        }
    }
    if (!pending.empty()) {
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(pending), asTuple);
        if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
}

bool expectsContinue(const RequestHead& header) {
    auto expect = header[http::field::expect];
    return equalsIgnoringAsciiCase(expect, "100-continue");
}

// What reading the next request came to.
struct ReadOutcome {
    enum class Kind { request, refusal, peerGone };
    Kind kind = Kind::peerGone;
    http::status refusal{};               // the server answers a refusal itself
    bool shed = false;                    // a 431 for a head the budget shed
    std::optional<RequestTarget> target;  // of a request; none for the server-wide OPTIONS *

    static ReadOutcome refuse(http::status status, bool shed = false) {
        return {Kind::refusal, status, shed, std::nullopt};
    }
    static ReadOutcome request(std::optional<RequestTarget> target) {
        return {Kind::request, {}, false, std::move(target)};
    }
};

// Reads the next request's header and checks what the server checks before
// any handler sees the request.
asio::awaitable<ReadOutcome> readRequest(tcp::socket& socket, RequestBuffer& buffer, RequestParser& parser,
                                         WorkerHeads& heads) {
    auto error = co_await readRequestHeader(socket, buffer, parser, heads);
    if (error == http::error::header_limit) co_return ReadOutcome::refuse(http::status::request_header_fields_too_large);
    if (error == headShed) co_return ReadOutcome::refuse(http::status::request_header_fields_too_large, true);
    if (error && !isMalformedRequest(error)) co_return ReadOutcome{};  // the peer went away
    if (error) co_return ReadOutcome::refuse(http::status::bad_request);
    const auto& header = parser.head();
    if (header.version() >= 11 && !header.find(http::field::host))
        co_return ReadOutcome::refuse(http::status::bad_request);
    if (header.method() == http::verb::options && header.target() == "*") co_return ReadOutcome::request(std::nullopt);
    auto target = parseRequestTarget(header.target());
    if (!target) co_return ReadOutcome::refuse(http::status::bad_request);
    co_return ReadOutcome::request(std::move(target));
}

} // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler, WorkerHeads& heads,
                                      WorkerReplies& replies, WorkerIdle& idle) {
    OpenConnection counted;
    CountedDescriptors descriptor(1);  // a bridge counts its own from the takeover on
    idle.connectionStarted();
    tuneAcceptedConnection(socket);
    // Set once: the writes that try the socket at once need it, and the
    // event library then skips switching it itself before its first wait.
    makeNonBlocking(socket);
    // A shed comes on this thread while a reply waits for its write or for
    // room. The reset ends the wait and drops what the system still queues
    // for a peer that reads nothing.
    ReplyHold replyHold(replies, [&socket] {
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    });
    RequestBuffer buffer;
    for (;;) {
        RequestParser parser;
        parser.limitHead(maxRequestHeaderBytes);
        parser.body_limit(boost::none);  // bodies are dropped, never stored

        ReadOutcome outcome;
        {
            // Waiting for a request, this connection holds nothing of value:
            // near the limit it may be closed, with no reply owed. The
            // close ends the read below. A shed comes on this thread, so
            // only while the read waits.
            IdleHold waiting(idle, [&socket, &descriptor] {
                boost::system::error_code ignored;
                socket.close(ignored);
                descriptor.release();
            });
            outcome = co_await readRequest(socket, buffer, parser, heads);
            if (waiting.shed()) co_return;
        }
        if (outcome.kind == ReadOutcome::Kind::peerGone) co_return;
        if (outcome.kind == ReadOutcome::Kind::refusal) {
            // Nothing more is read as a request: the head's memory goes now,
            // not after the drain that follows the reply.
            buffer = RequestBuffer();
            co_await refuseAndClose(socket, outcome.refusal, outcome.shed);
            co_return;
        }
        const auto& header = parser.head();
        bool keepAlive = keepsConnectionOpen(header);
        std::string date = httpDate(std::time(nullptr));

        // The server-wide OPTIONS * gets an empty 200 without a handler.
        Response response(socket, buffer);
        if (outcome.target) {
            Request request{header, std::move(outcome.target->path), std::move(outcome.target->rawQuery)};
            try {
                co_await handler(response, request);
            } catch (const std::exception& e) {
                // A fault in one request must not take the process with it.
                boost::system::error_code ignored;
                auto peer = socket.remote_endpoint(ignored);
                logLine("http: error serving %s: %v", {peer.address().to_string(), e.what()});
                co_return;
            }
            if (response.takenOver() || response.endsWithoutReply()) co_return;
        }

        if (!parser.is_done()) {
            keepAlive = keepAlive && !expectsContinue(header) &&
                        co_await discardBody(socket, buffer, parser);
        }
        unsigned status = response.status();
        countReply(status);
        std::string head = serializeHead(status, response.fields(), response.bodySize(), keepAlive, date);
        bool withBody = statusAllowsBody(status) && header.method() != http::verb::head;
        auto writeError = co_await sendReply(socket, head, response, withBody, replyHold);
        if (writeError) co_return;  // a reply cut short leaves the connection unusable
        if (!keepAlive) {
            co_await closeAfterReply(socket);
            co_return;
        }
    }
}

} // namespace skarnveld
