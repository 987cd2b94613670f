// libFuzzer target: raw request bytes through the HTTP server. The input is
// written to one end of a connected socket pair (then that end's sending
// side is shut) and the server serves the other end with a handler that
// answers most paths with a small numbered reply and takes the connection
// over for /take. What comes back must be a sequence of well-formed
// replies, one per request the handler saw, in order, each as the handler
// made it; a takeover must hand over exactly the bytes after its request's
// header. Nothing here dials or resolves names.

#include "fuzz_check.hpp"
#include "http/connection.hpp"
#include "http/descriptor_reserve.hpp"
#include "http/reply_budget.hpp"
#include "http/response.hpp"
#include "platform/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using fuzzcheck::check;

constexpr std::size_t maxInput = 1024 * 1024;  // the header limit; slow inputs are findings (-timeout)
constexpr std::size_t maxOutput = 4 * 1024 * 1024;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

struct Call {
    bool head = false;
    unsigned status = 200;
    std::string body;  // as written, also for HEAD
    bool takeover = false;
};

struct Run {
    std::string_view input;
    std::vector<Call> calls;
    std::string takenBytes;  // what the takeover handed over and what was read after
};

// Statuses the handler answers with, chosen by the path's length: with a
// body and without one.
constexpr unsigned statuses[] = {200, 404, 204, 304, 206, 500};

asio::awaitable<void> handle(Run& run, skarnveld::Response& response, const skarnveld::Request& request) {
    const auto& header = request.header;
    check(!request.path.empty() && request.path.front() == '/', "handler got a path that does not start with /");
    // What the handler sees of the header was in the bytes sent.
    check(run.input.find(std::string_view(header.target())) != std::string_view::npos, "target not from the input");
    check(run.input.find(header.methodString()) != std::string_view::npos,
          "method not from the input");
    // The lines come in the order sent.
    std::size_t searchFrom = 0;
    for (const auto field : header) {
        std::string line = "\r\n" + std::string(field.nameText) + ":";
        auto at = run.input.find(line, searchFrom);
        check(at != std::string_view::npos, "a field name the client did not send, or out of order");
        searchFrom = at + 1;
    }

    Call call;
    call.head = header.method() == http::verb::head;
    if (request.path == "/take") {
        call.takeover = true;
        run.calls.push_back(call);
        auto taken = response.takeOver();
        check(taken.has_value(), "takeover refused");
        check(!response.takeOver().has_value(), "connection taken over twice");
        std::string bytes = std::move(taken->bytesRead);
        // The rest of what the client sends, up to its end.
        std::string more(4096, '\0');
        while (bytes.size() <= maxInput) {
            auto [ec, n] = co_await taken->socket.async_read_some(asio::buffer(more), asTuple);
            if (ec) break;
            bytes.append(more, 0, n);
        }
        run.takenBytes = bytes;
        std::string reply = "TAKEN\n";
        co_await asio::async_write(taken->socket, asio::buffer(reply), asTuple);
        co_return;
    }
    call.status = statuses[request.path.size() % std::size(statuses)];
    call.body = std::to_string(run.calls.size()) + " " + std::string(header.methodString()) + " " +
                std::to_string(request.path.size()) + " " + std::to_string(request.rawQuery.size());
    response.set("X-Seq", std::to_string(run.calls.size()));
    response.set("X-Version", std::to_string(header.version()));
    response.writeStatus(call.status);
    response.write(call.body);
    run.calls.push_back(call);
    co_return;
}

asio::awaitable<void> sendInput(asio::local::stream_protocol::socket& client, std::string_view input) {
    co_await asio::async_write(client, asio::buffer(input.data(), input.size()), asTuple);
    boost::system::error_code ignored;
    client.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> receiveAll(asio::local::stream_protocol::socket& client, std::string& output, bool& ended) {
    std::string piece(16384, '\0');
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(piece), asTuple);
        if (ec) break;
        output.append(piece, 0, n);
        check(output.size() <= maxOutput, "replies without end");
    }
    ended = true;
}

std::optional<std::string_view> fieldOf(std::string_view head, std::string_view name) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        if (line.starts_with(name) && line.substr(name.size()).starts_with(": "))
            return line.substr(name.size() + 2);
    }
    return std::nullopt;
}

// Walks the replies: every one well-formed, the handler's in order.
void checkReplies(const Run& run, std::string_view output) {
    std::size_t next = 0;  // the next handler call whose reply is due
    std::size_t at = 0;
    bool closed = false;
    while (at < output.size()) {
        std::string_view rest = output.substr(at);
        check(!closed, "bytes after a reply that closed the connection");
        if (rest == "TAKEN\n") {
            check(next + 1 == run.calls.size() && run.calls.back().takeover, "takeover reply out of turn");
            ++next;
            break;
        }
        std::size_t headEnd = rest.find("\r\n\r\n");
        check(headEnd != std::string_view::npos, "reply head without an end");
        std::string_view head = rest.substr(0, headEnd + 2);
        check(head.starts_with("HTTP/1.1 ") && head.size() > 13 && head[12] == ' ', "bad status line");
        unsigned status = 0;
        for (char c : head.substr(9, 3)) {
            check(c >= '0' && c <= '9', "status is not three digits");
            status = status * 10 + static_cast<unsigned>(c - '0');
        }
        check(fieldOf(head, "Date").has_value(), "reply without Date");
        bool hasBody = status >= 200 && status != 204 && status != 304;
        auto lengthText = fieldOf(head, "Content-Length");
        check(lengthText.has_value() == hasBody, "Content-Length present where it must not be, or missing");
        std::size_t length = lengthText ? std::stoul(std::string(*lengthText)) : 0;
        if (auto connection = fieldOf(head, "Connection")) {
            check(*connection == "close", "Connection field other than close");
            closed = true;
        }

        std::size_t bodyLength = length;
        if (auto seq = fieldOf(head, "X-Seq")) {
            check(*seq == std::to_string(next), "handler reply out of order");
            check(next < run.calls.size() && !run.calls[next].takeover, "reply for no handler call");
            const Call& call = run.calls[next++];
            check(status == call.status, "status differs from the handler's");
            if (hasBody) check(length == call.body.size(), "Content-Length differs from the body written");
            if (call.head) bodyLength = 0;
            check(at + headEnd + 4 + bodyLength <= output.size(), "reply body cut short");
            if (hasBody && !call.head)
                check(output.substr(at + headEnd + 4, bodyLength) == call.body, "body differs from the handler's");
        } else {
            // The server's own: an empty 200 for OPTIONS *, or a refusal
            // that ends the connection.
            check(status == 200 || ((status == 400 || status == 431) && closed), "unexpected server reply");
            check(at + headEnd + 4 + bodyLength <= output.size(), "reply body cut short");
        }
        at += headEnd + 4 + bodyLength;
    }
    check(next == run.calls.size(), "a handler call without its reply");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    skarnveld::ignoreBrokenPipeSignal();  // as the program's start-up does
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > maxInput) return 0;
    Run run;
    run.input = std::string_view(reinterpret_cast<const char*>(data), size);

    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
    asio::io_context io(1);
    // A stream socket pair stands in for a TCP connection: the server's
    // socket options (no-delay, keep-alive) fail on it and are ignored.
    tcp::socket serverSide(io);
    serverSide.assign(tcp::v4(), fds[0]);
    asio::local::stream_protocol::socket client(io);
    client.assign(asio::local::stream_protocol(), fds[1]);

    skarnveld::Handler handler = [&run](skarnveld::Response& response,
                                        const skarnveld::Request& request) -> asio::awaitable<void> {
        return handle(run, response, request);
    };
    bool served = false;
    skarnveld::HeadBudget heads(skarnveld::headBudgetBytes, {io.get_executor()});
    skarnveld::ReplyBudget replies(skarnveld::replyBudgetBytes, {io.get_executor()});
    // No limit known: nothing is shed for want of descriptors.
    skarnveld::DescriptorReserve idle(std::nullopt, 0, {io.get_executor()}, [] { return std::size_t{0}; });
    auto serving =
        skarnveld::serveConnection(std::move(serverSide), handler, heads.worker(0), replies.worker(0), idle.worker(0));
    asio::co_spawn(io, std::move(serving), [&](std::exception_ptr e) {
        check(!e, "the connection ended with an exception");
        served = true;
    });
    asio::co_spawn(io, sendInput(client, run.input), asio::detached);
    std::string output;
    bool received = false;
    asio::co_spawn(io, receiveAll(client, output, received), asio::detached);
    io.run_for(std::chrono::seconds(5));
    check(served, "the connection did not end after the client's last byte");
    check(received, "the client did not see the connection end");

    checkReplies(run, output);
    if (!run.calls.empty() && run.calls.back().takeover) {
        // Exactly the bytes after the taken request's header.
        std::string_view input = run.input;
        check(input.ends_with(run.takenBytes) && input.size() >= run.takenBytes.size() + 4 &&
                  input.substr(input.size() - run.takenBytes.size() - 4, 4) == "\r\n\r\n",
              "takeover did not hand over the bytes after the header");
    }
    return 0;
}
