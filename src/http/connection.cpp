#include "http/connection.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "http/close_after_reply.hpp"
#include "http/header_tokens.hpp"
#include "http/http_date.hpp"
#include "http/request_reader.hpp"
#include "http/request_target.hpp"
#include "memory/open_connections.hpp"
#include "net/as_tuple.hpp"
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
// the connection ends after it.
asio::awaitable<void> refuseAndClose(tcp::socket& socket, http::status status) {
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
constexpr std::uint64_t smallSliceBytes = 4096;
constexpr std::size_t gatherBytes = 64 * 1024;

// Writes the head (taken from `pending`) and, when `withBody`, the body
// pieces in order. Bytes in memory and small file slices are gathered and
// go out with the next large file slice, or once there are enough of them,
// or at the end; large file slices are sent from the file.
asio::awaitable<boost::system::error_code> sendReply(tcp::socket& socket, std::string& pending,
                                                     const Response& response, bool withBody) {
    if (withBody) {
        for (const auto& piece : response.body()) {
            if (const auto* bytes = std::get_if<std::string>(&piece)) {
                pending += *bytes;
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
    std::optional<RequestTarget> target;  // of a request; none for the server-wide OPTIONS *

    static ReadOutcome refuse(http::status status) { return {Kind::refusal, status, std::nullopt}; }
    static ReadOutcome request(std::optional<RequestTarget> target) {
        return {Kind::request, {}, std::move(target)};
    }
};

// Reads the next request's header and checks what the server checks before
// any handler sees the request.
asio::awaitable<ReadOutcome> readRequest(tcp::socket& socket, RequestBuffer& buffer, RequestParser& parser,
                                         WorkerHeads& heads) {
    auto error = co_await readRequestHeader(socket, buffer, parser, heads);
    if (error == http::error::header_limit) co_return ReadOutcome::refuse(http::status::request_header_fields_too_large);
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
                                      WorkerIdle& idle) {
    OpenConnection counted;
    CountedDescriptors descriptor(1);  // a bridge counts its own from the takeover on
    idle.connectionStarted();
    tuneAcceptedConnection(socket);
    // Set once: the writes that try the socket at once need it, and the
    // event library then skips switching it itself before its first wait.
    makeNonBlocking(socket);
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
            co_await refuseAndClose(socket, outcome.refusal);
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
            if (response.takenOver()) co_return;
        }

        if (!parser.is_done()) {
            keepAlive = keepAlive && !expectsContinue(header) &&
                        co_await discardBody(socket, buffer, parser);
        }
        unsigned status = response.status();
        std::string head = serializeHead(status, response.fields(), response.bodySize(), keepAlive, date);
        bool withBody = statusAllowsBody(status) && header.method() != http::verb::head;
        auto writeError = co_await sendReply(socket, head, response, withBody);
        if (writeError) co_return;  // a reply cut short leaves the connection unusable
        if (!keepAlive) {
            co_await closeAfterReply(socket);
            co_return;
        }
    }
}

} // namespace skarnveld
