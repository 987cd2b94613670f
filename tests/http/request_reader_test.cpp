#include "http/request_reader.hpp"

#include "support/loopback_pair.hpp"
#include "support/test_bytes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using testing::failOnException;

using Lines = std::vector<std::pair<std::string, std::string>>;

struct HeadRead {
    boost::system::error_code error;
    std::string method;
    std::string target;
    Lines lines;
    std::string left;  // what the buffer holds after the head
    std::size_t room = 0;  // the buffer's capacity after the head
    bool done = false;
};

asio::awaitable<void> sendInPieces(tcp::socket& writer, std::string bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        co_await asio::async_write(writer, asio::buffer(bytes.data() + at, std::min(piece, bytes.size() - at)),
                                   asio::use_awaitable);
        // Lets the reader take this piece before the next one comes.
        co_await asio::post(writer.get_executor(), asio::use_awaitable);
        co_await asio::post(writer.get_executor(), asio::use_awaitable);
    }
}

asio::awaitable<void> readHead(tcp::socket& reader, WorkerHeads& heads, std::shared_ptr<HeadRead> out) {
    RequestBuffer buffer;
    RequestParser parser;
    parser.limitHead(1 << 20);
    out->error = co_await readRequestHeader(reader, buffer, parser, heads);
    if (!out->error) {
        out->method = parser.head().methodString();
        out->target = parser.head().target();
        for (const auto field : parser.head()) out->lines.emplace_back(field.nameText, field.value);
        out->left.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
        out->room = buffer.capacity();
    }
    out->done = true;
}

// `bytes` sent in pieces of `piece` bytes and read as one request head.
HeadRead readSentInPieces(const std::string& bytes, std::size_t piece) {
    auto context = std::make_unique<asio::io_context>();
    HeadBudget budget(headBudgetBytes, {context->get_executor()});
    auto out = std::make_shared<HeadRead>();
    {
        auto [writer, reader] = testing::loopbackPair(*context);
        asio::co_spawn(*context, sendInPieces(writer, bytes, piece), failOnException);
        asio::co_spawn(*context, readHead(reader, budget.worker(0), out), failOnException);
        context->run_for(std::chrono::seconds(20));
        EXPECT_TRUE(out->done) << "the head was not read in time";
    }
    // A read left waiting leaves the budget's bookkeeping as its coroutine
    // goes with the context: before the budget goes.
    context.reset();
    return std::move(*out);
}

TEST(ReadRequestHeader, KeepsEveryLineInOrderWithItsNameAsSentHoweverTheBytesArrive) {
    // Connection lines of every kind among the others (they are hidden from
    // the library's own check of their values and must come back under their
    // own names), one after a folded line, which counts as part of the line
    // before it.
    const std::string head =
        "GET /x?y HTTP/1.1\r\n"
        "Host: a\r\n"
        "Connection: keep-alive, Upgrade\r\n"
        "X-A: 1\r\n"
        "connection: ;not a token list\r\n"
        "X-Fold: a\r\n"
        " b\r\n"
        "PROXY-CONNECTION: x y\r\n"
        "Upgrade: websocket\r\n"
        "Connection:\r\n"
        "\r\n";
    const std::string after = "NEXT";
    for (std::size_t piece : {1u, 2u, 3u, 5u, 13u, 64u, 4096u}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        auto read = readSentInPieces(head + after, piece);
        ASSERT_FALSE(read.error) << read.error.message();
        EXPECT_EQ(read.method, "GET");
        EXPECT_EQ(read.target, "/x?y");
        ASSERT_EQ(read.lines.size(), 8u);
        const Lines expected = {
            {"Host", "a"},
            {"Connection", "keep-alive, Upgrade"},
            {"X-A", "1"},
            {"connection", ";not a token list"},
            {"X-Fold", read.lines[4].second},  // the library's joining of the fold
            {"PROXY-CONNECTION", "x y"},
            {"Upgrade", "websocket"},
            {"Connection", ""},
        };
        EXPECT_EQ(read.lines, expected);
        EXPECT_TRUE(read.lines[4].second.starts_with("a") && read.lines[4].second.ends_with("b"));
        // Whatever came with the head's last piece stays for the next read.
        EXPECT_TRUE(after.starts_with(read.left)) << read.left;
    }
}

TEST(ReadRequestHeader, ManyConnectionLinesAllComeBack) {
    const std::size_t count = 20000;
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
    for (std::size_t i = 0; i < count; ++i) head += (i % 2 ? "Connection: a\r\n" : "X-Other: b\r\n");
    head += "\r\n";
    auto read = readSentInPieces(head, 65536);
    ASSERT_FALSE(read.error) << read.error.message();
    ASSERT_EQ(read.lines.size(), count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& line = read.lines[i + 1];
        ASSERT_EQ(line.first, i % 2 ? "Connection" : "X-Other") << i;
        ASSERT_EQ(line.second, i % 2 ? "a" : "b") << i;
    }
}

// However its lines fall into reads, a head is refused once it is past the
// limit: the library's own limit counts only what it has not parsed yet.
TEST(ReadRequestHeader, AHeadPastTheLimitIsRefusedHoweverItArrives) {
    struct Case {
        std::size_t lines;
        bool accepted;
    } cases[] = {{69'000, true}, {70'000, false}};
    for (const auto& c : cases) {
        std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\n";
        for (std::size_t i = 0; i < c.lines; ++i) head += "Connection: a\r\n";
        head += "\r\n";
        for (std::size_t piece : {head.size(), std::size_t{65536}, std::size_t{4096}, std::size_t{1000}}) {
            SCOPED_TRACE(std::to_string(head.size()) + " bytes in pieces of " + std::to_string(piece));
            auto read = readSentInPieces(head, piece);
            if (c.accepted) {
                EXPECT_FALSE(read.error) << read.error.message();
                EXPECT_EQ(read.lines.size(), c.lines + 1);
            } else {
                EXPECT_EQ(read.error, http::error::header_limit) << read.error.message();
            }
        }
    }
}

// The room a large head took goes once it has been read; what came after
// the head (the next request's first bytes) is kept.
TEST(ReadRequestHeader, ALargeHeadLeavesNoMoreRoomThanASmallOne) {
    struct Case {
        std::size_t headBytes;
        std::size_t afterBytes;
    } cases[] = {
        {200, 0},
        {300'000, 0},
        {300'000, 100},
        {900'000, heapHeadBytes},
    };
    for (const auto& c : cases) {
        std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
        while (head.size() < c.headBytes) head += "X-Fill: " + std::string(990, 'f') + "\r\n";
        head += "\r\n";
        std::string after(c.afterBytes, 'n');
        for (std::size_t piece : {head.size() + after.size(), std::size_t{65536}}) {
            SCOPED_TRACE(std::to_string(c.headBytes) + " + " + std::to_string(c.afterBytes) + " in pieces of " +
                         std::to_string(piece));
            auto read = readSentInPieces(head + after, piece);
            ASSERT_FALSE(read.error) << read.error.message();
            EXPECT_TRUE(after.starts_with(read.left));
            EXPECT_LE(read.room, heapHeadBytes);
        }
    }
}

TEST(ReadRequestHeader, NameOrValueOf64KiBOrMoreIsAnOverLongHeader) {
    const std::size_t longest = RequestParser::maxFieldPartBytes;
    struct Case {
        std::string name;
        std::size_t valueSize;
        bool accepted;
    } cases[] = {
        {"X-Long", longest, true},
        {"X-Long", longest + 1, false},
        {std::string(longest, 'n'), 1, true},
        {std::string(longest + 1, 'n'), 1, false},
        {"Connection", longest + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.name.size()) + " / " + std::to_string(c.valueSize));
        std::string head = "GET / HTTP/1.1\r\nHost: a\r\n" + c.name + ": " + std::string(c.valueSize, 'v') + "\r\n\r\n";
        auto read = readSentInPieces(head, 65536);
        if (c.accepted) {
            ASSERT_FALSE(read.error) << read.error.message();
            ASSERT_EQ(read.lines.size(), 2u);
            EXPECT_EQ(read.lines[1].second.size(), c.valueSize);
        } else {
            EXPECT_EQ(read.error, http::error::header_limit) << read.error.message();
        }
    }
}

// What the reader assumes of the library's parser, pinned here: should one of
// these change with a new version of the library, the hiding of Connection
// names in request_reader.cpp must change with it.

// Records the field lines the library reports.
class RecordingParser : public http::basic_parser<true> {
public:
    std::vector<std::pair<std::string, std::string>> fields;

private:
    void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         boost::system::error_code&) override {}
    void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::system::error_code&) override {
        fields.emplace_back(name, value);
    }
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::system::error_code&) override {
        return body.size();
    }
    void on_finish_impl(boost::system::error_code&) override {}
};

// `head` fed to `parser` in pieces of `piece` bytes, as a reader would: what
// the parser does not take is offered again with the next piece.
boost::system::error_code feed(http::basic_parser<true>& parser, std::string_view head, std::size_t piece) {
    std::string pending;
    for (std::size_t at = 0; at < head.size(); at += piece) {
        pending += head.substr(at, piece);
        boost::system::error_code ec;
        std::size_t used = parser.put(asio::buffer(pending), ec);
        pending.erase(0, used);
        if (ec != http::error::need_more) return ec;
    }
    return http::error::need_more;
}

TEST(RequestParserLibrary, ReportsEachFieldLineOnceInOrderWithAFoldInItsLine) {
    // The reader counts field lines the same way to find the hidden ones.
    const std::string head = "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n 3\r\n~onnection: x\r\nA: 4\r\n\r\n";
    for (std::size_t piece : {head.size(), std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE(piece);
        RecordingParser parser;
        EXPECT_FALSE(feed(parser, head, piece));
        ASSERT_EQ(parser.fields.size(), 4u);
        EXPECT_EQ(parser.fields[0], (std::pair<std::string, std::string>{"A", "1"}));
        EXPECT_EQ(parser.fields[1].first, "B");
        EXPECT_EQ(parser.fields[2], (std::pair<std::string, std::string>{"~onnection", "x"}));
        EXPECT_EQ(parser.fields[3], (std::pair<std::string, std::string>{"A", "4"}));
    }
}

TEST(RequestParserLibrary, RefusesConnectionValuesThatAreNoTokenListUnlessTheNameIsHidden) {
    // The grammar asks for a token list; the front door is lenient and reads
    // these lines itself, so the reader hides their names from this check.
    for (std::string value : {";x", "\"a\" b", "a b", "keep-alive;x"}) {
        SCOPED_TRACE(value);
        for (std::string name : {"Connection", "Proxy-Connection"}) {
            RecordingParser plain;
            EXPECT_TRUE(feed(plain, "GET / HTTP/1.1\r\n" + name + ": " + value + "\r\n\r\n", 4096))
                << name << " is no longer checked: the hiding may go";
            RecordingParser hidden;
            std::string hiddenName = "~" + name.substr(1);
            EXPECT_FALSE(feed(hidden, "GET / HTTP/1.1\r\n" + hiddenName + ": " + value + "\r\n\r\n", 4096));
        }
    }
}

} // namespace
} // namespace skarnveld
