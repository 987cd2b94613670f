#include "wsconn/ws_conn.hpp"

#include "support/ws_frames.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/loopback_pair.hpp"
#include "support/sockets.hpp"
#include "support/system_splices.hpp"
#include "support/test_bytes.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace skarnveld {
namespace {
using testing::bytesOf;
using testing::failOnException;
using testing::patternBytes;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::clientFrame;
using testing::parseServerFrame;
using testing::ServerFrame;
using testing::systemSplices;

struct Receive {
    bool done = false;
    WsConn::Result result;
    MessageType type = MessageType::binary;
    std::string message;
};

struct Send {
    explicit Send(std::string bytes) : payload(std::move(bytes)) {}
    std::string payload;
    bool done = false;
    WsConn::Result result;
};

asio::awaitable<void> receiveInto(WsConn* conn, std::shared_ptr<Receive> receive) {
    MessageBuffer message;
    auto result = co_await conn->receiveMessage(receive->type, message);
    receive->message = std::string(message.view());
    receive->result = std::move(result);
    receive->done = true;
}

asio::awaitable<void> sendFrom(WsConn* conn, std::shared_ptr<Send> send) {
    std::string_view payload = send->payload;
    auto result = co_await conn->sendBinaryMessage(payload);
    send->result = std::move(result);
    send->done = true;
}

// A WsConn on the server end of a loopback connection, and a plain
// non-blocking socket as the browser's end. The test drives the io_context;
// the browser's end is pumped on the way.
class WsPair {
public:
    // Non-zero sizes shrink the kernel buffers on the path from the WsConn
    // to the peer, so that a large send stays blocked while the peer does
    // not read.
    explicit WsPair(int smallBuffers = 0, std::size_t readBufferSize = 65536) {
        tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        peer.open(tcp::v4());
        if (smallBuffers) peer.set_option(tcp::socket::receive_buffer_size(smallBuffers));
        peer.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        if (smallBuffers) server.set_option(tcp::socket::send_buffer_size(smallBuffers));
        peer.non_blocking(true);
        conn = WsConn::open(std::move(server), readBufferSize);
    }

    // Lets whatever is still pending end before the sockets go, so that no
    // suspended coroutine outlives the WsConn it works on.
    ~WsPair() {
        if (conn) conn->closeNow();
        boost::system::error_code ignored;
        peer.close(ignored);
        context.restart();
        for (int i = 0; i < 100 && !context.stopped(); ++i) context.run_one_for(5ms);
    }
    WsPair(const WsPair&) = delete;
    WsPair& operator=(const WsPair&) = delete;

    // Bytes from the peer to the WsConn, written as the socket takes them.
    void send(std::string_view bytes) {
        outgoing += bytes;
        pump();
    }

    void pump() {
        boost::system::error_code ec;
        while (!outgoing.empty()) {
            std::size_t n = peer.write_some(asio::buffer(outgoing), ec);
            if (ec) break;
            outgoing.erase(0, n);
        }
        while (peerReads && !peerEof) {
            char buffer[65536];
            std::size_t n = peer.read_some(asio::buffer(buffer), ec);
            if (ec == asio::error::would_block) break;
            if (ec) {
                peerEof = true;
                break;
            }
            received.append(buffer, n);
        }
    }

    // Runs the WsConn side until `done` holds or the time is up.
    bool driveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            pump();
            if (done()) return true;
            if (Clock::now() >= deadline) return false;
            if (context.stopped()) context.restart();
            context.run_one_for(2ms);
        }
    }

    void driveFor(std::chrono::milliseconds time) {
        driveUntil([] { return false; }, time);
    }

    // What the peer can read within `limit`, or until `enough` holds, while
    // the WsConn side stands still: only bytes it wrote before, then.
    void collectWithoutDriving(std::chrono::milliseconds limit, const std::function<bool()>& enough) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline && !peerEof && !enough()) {
            if (!testing::waitReadable(peer.native_handle(), 20ms)) continue;
            pump();
        }
    }

    // The next frame that reaches the peer, taken off `received`.
    std::optional<ServerFrame> nextFrame(std::chrono::milliseconds limit = 3s) {
        std::size_t used = 0;
        if (!driveUntil([&] { return parseServerFrame(received, used).has_value(); }, limit)) return std::nullopt;
        auto frame = parseServerFrame(received, used);
        received.erase(0, used);
        return frame;
    }

    std::shared_ptr<Receive> startReceive() {
        auto receive = std::make_shared<Receive>();
        asio::co_spawn(context, receiveInto(conn.get(), receive), failOnException);
        return receive;
    }

    std::shared_ptr<Send> startSend(std::string payload) {
        auto send = std::make_shared<Send>(std::move(payload));
        asio::co_spawn(context, sendFrom(conn.get(), send), failOnException);
        return send;
    }

    std::shared_ptr<Receive> receive(std::chrono::milliseconds limit = 3s) {
        auto r = startReceive();
        EXPECT_TRUE(driveUntil([&] { return r->done; }, limit)) << "receive did not complete";
        return r;
    }

    WsConn::Result sendBinary(std::string payload) {
        auto s = startSend(std::move(payload));
        EXPECT_TRUE(driveUntil([&] { return s->done; })) << "send did not complete";
        return s->result;
    }

    void closeNowFromAnotherCoroutine() {
        asio::co_spawn(
            context,
            [conn = conn.get()]() -> asio::awaitable<void> {
                conn->closeNow();
                co_return;
            },
            failOnException);
    }

    asio::io_context context;
    tcp::socket peer{context};
    std::unique_ptr<WsConn> conn;
    std::string outgoing;
    std::string received;
    bool peerReads = true;
    bool peerEof = false;
};

std::string describe(const WsConn::Result& result) {
    return result ? result->message() : "success";
}

TEST(WsConnReceive, MaskedMessagesArriveWholeAndInOrder) {
    std::string big = patternBytes(70000, 3);
    std::string longText = patternBytes(65536 + 1, 5);
    struct Case {
        std::string frames;
        MessageType type;
        std::string message;
    };
    const std::vector<Case> cases = {
        {clientFrame(1, "hello"), MessageType::text, "hello"},
        {clientFrame(2, ""), MessageType::binary, ""},
        {clientFrame(1, "\xFF\xFE not utf8 \xC0"), MessageType::text, "\xFF\xFE not utf8 \xC0"},
        {clientFrame(2, "ab", false, 0x01020304) + clientFrame(0, "", false) + clientFrame(0, "cde", true, 0xF0E0D0C0),
         MessageType::binary, "abcde"},
        {clientFrame(2, big, true, 0xA5A55A5A), MessageType::binary, big},
        {clientFrame(1, std::string_view(longText).substr(0, 65536), false) +
             clientFrame(0, std::string_view(longText).substr(65536)),
         MessageType::text, longText},
        {clientFrame(10, "unasked pong") + clientFrame(1, "after pong"), MessageType::text, "after pong"},
    };
    WsPair pair;
    // All at once: messages that share a read must still come one by one.
    for (const auto& c : cases) pair.send(c.frames);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto r = pair.receive();
        ASSERT_TRUE(r->done);
        EXPECT_EQ(describe(r->result), "success");
        EXPECT_EQ(r->type, cases[i].type);
        EXPECT_TRUE(r->message == cases[i].message) << "got " << r->message.size() << " bytes";
    }
    pair.driveFor(50ms);
    EXPECT_EQ(pair.received, "");  // nothing to answer
}

TEST(WsConnReceive, LargeMessagesFedInPiecesArriveWhole) {
    // Pieces of many sizes, each read before the next is sent, so that reads
    // end inside heads, inside payloads, exactly at frame ends and past them.
    std::string first = patternBytes(100000, 11), second = patternBytes(70000, 12);
    std::string frames = clientFrame(2, first, false, 0x11223344) + clientFrame(9, "p") +
                         clientFrame(0, second, true, 0x55667788) + clientFrame(2, "tail") +
                         clientFrame(2, patternBytes(65536, 13));
    const std::size_t pieceSizes[] = {1, 13, 4096, 65535, 2, 65537, 7, 30000, 131072, 3};
    // The program's read buffer shares a block of whole pages with its
    // connection; a larger one, and one smaller than a frame head, do not.
    for (std::size_t readBufferSize : {std::size_t{65536}, std::size_t{200000}, std::size_t{8}}) {
    SCOPED_TRACE("read buffer " + std::to_string(readBufferSize));
    WsPair pair(0, readBufferSize);
    auto r = pair.startReceive();
    for (std::size_t at = 0, k = 0; at < frames.size(); k = (k + 1) % std::size(pieceSizes)) {
        std::size_t take = std::min(pieceSizes[k], frames.size() - at);
        pair.send(std::string_view(frames).substr(at, take));
        at += take;
        pair.driveFor(1ms);
    }
    ASSERT_TRUE(pair.driveUntil([&] { return r->done; }));
    EXPECT_EQ(describe(r->result), "success");
    EXPECT_TRUE(r->message == first + second) << "got " << r->message.size() << " bytes";
    auto pong = pair.nextFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "p");
    auto tail = pair.receive();
    EXPECT_EQ(tail->message, "tail");
    auto last = pair.receive();
    EXPECT_TRUE(last->message == patternBytes(65536, 13));
    }
}

// What receivePiece gave for the messages that came, piece by piece.
struct Pieces {
    bool done = false;
    WsConn::Result result;
    std::vector<std::string> messages{""};
    std::vector<MessageType> types;
    std::size_t largest = 0;
    std::size_t shortUnended = 0;  // pieces short of the limit that did not end their message
};

asio::awaitable<void> receivePieces(WsConn* conn, std::size_t limit, std::size_t messages,
                                    std::shared_ptr<Pieces> got) {
    MessageBuffer piece;
    while (got->types.size() < messages) {
        MessageType type = MessageType::binary;
        bool ended = false;
        piece.clear();
        got->result = co_await conn->receivePiece(type, piece, limit, ended);
        if (got->result) break;
        got->largest = std::max(got->largest, piece.size());
        if (piece.capacity() > limit) got->largest = std::max(got->largest, piece.capacity());
        if (!ended && piece.size() < limit) ++got->shortUnended;
        got->messages.back() += piece.view();
        if (ended) {
            got->types.push_back(type);
            got->messages.emplace_back();
        }
    }
    got->messages.pop_back();
    got->done = true;
}

// Large fragmented messages with a ping inside, fed in reads of many sizes
// (ending inside heads, payloads, and past frame ends): the pieces of each
// message join to it exactly, none holds more than the limit (nor does its
// memory), a piece short of the limit ends its message, and the ping is
// answered on the way.
TEST(WsConnReceive, APieceHoldsAtMostTheLimitAndPiecesJoinToTheMessage) {
    std::string first = patternBytes(100000, 11), second = patternBytes(70000, 12);
    std::string big = patternBytes(200000, 14);
    std::string frames = clientFrame(2, first, false, 0x11223344) + clientFrame(9, "p") +
                         clientFrame(0, second, true, 0x55667788) + clientFrame(1, "tail") +
                         clientFrame(2, patternBytes(65536, 13)) + clientFrame(2, "") +
                         clientFrame(2, big, true, 0xA5A55A5A);
    const std::vector<std::string> messages = {first + second, "tail", patternBytes(65536, 13), "", big};
    const std::size_t readSizes[] = {1, 13, 4096, 65535, 2, 65537, 7, 30000, 131072, 3};
    for (std::size_t limit : {std::size_t{65536}, std::size_t{1000}, std::size_t{1}}) {
        for (std::size_t readBufferSize : {std::size_t{65536}, std::size_t{8}}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", read buffer " + std::to_string(readBufferSize));
            WsPair pair(0, readBufferSize);
            auto got = std::make_shared<Pieces>();
            asio::co_spawn(pair.context, receivePieces(pair.conn.get(), limit, messages.size(), got), failOnException);
            for (std::size_t at = 0, k = 0; at < frames.size(); k = (k + 1) % std::size(readSizes)) {
                std::size_t take = std::min(readSizes[k], frames.size() - at);
                pair.send(std::string_view(frames).substr(at, take));
                at += take;
                pair.driveFor(1ms);
            }
            ASSERT_TRUE(pair.driveUntil([&] { return got->done; }, 20s));
            EXPECT_EQ(describe(got->result), "success");
            ASSERT_EQ(got->messages.size(), messages.size());
            for (std::size_t i = 0; i < messages.size(); ++i)
                EXPECT_TRUE(got->messages[i] == messages[i]) << "message " << i << ": " << got->messages[i].size();
            EXPECT_EQ(got->types, (std::vector<MessageType>{MessageType::binary, MessageType::text, MessageType::binary,
                                                             MessageType::binary, MessageType::binary}));
            EXPECT_LE(got->largest, limit);
            EXPECT_EQ(got->shortUnended, 0u);
            auto pong = pair.nextFrame();
            ASSERT_TRUE(pong);
            EXPECT_EQ(pong->opcode, 10);
            EXPECT_EQ(pong->payload, "p");
        }
    }
}

TEST(WsConnReceive, PingsAreAnsweredBeforeTheMessageIsReturned) {
    WsPair pair;
    std::string longPing = patternBytes(125, 7);
    pair.send(clientFrame(9, "abc") + clientFrame(1, "Hel", false) + clientFrame(9, "") +
              clientFrame(9, longPing) + clientFrame(0, "lo"));
    auto r = pair.receive();
    EXPECT_EQ(describe(r->result), "success");
    EXPECT_EQ(r->message, "Hello");
    // The pongs were written before the receive returned: they arrive
    // although the WsConn side does not run any more.
    std::size_t pongBytes = 3 * 2 + 3 + 0 + 125;
    pair.collectWithoutDriving(2s, [&] { return pair.received.size() >= pongBytes; });
    std::vector<std::string> pongs;
    for (std::size_t used = 0; auto frame = parseServerFrame(pair.received, used);) {
        EXPECT_EQ(frame->opcode, 10);
        EXPECT_TRUE(frame->fin);
        EXPECT_FALSE(frame->masked);
        EXPECT_EQ(frame->rsv, 0);
        pongs.push_back(frame->payload);
        pair.received.erase(0, used);
    }
    EXPECT_EQ(pongs, (std::vector<std::string>{"abc", "", longPing}));
    EXPECT_EQ(pair.received, "");
}

TEST(WsConnReceive, ValidCloseIsEchoedWithTheCodeAloneAndEndsBothSides) {
    struct Case {
        std::string frames;
        std::string echo;
        std::uint16_t code;
        std::string reason;
    };
    std::string longReason(123, 'r');
    const std::vector<Case> cases = {
        {clientFrame(8, bytesOf({0x03, 0xE8}) + "bye"), bytesOf({0x03, 0xE8}), 1000, "bye"},
        {clientFrame(8, ""), "", 1005, ""},
        {clientFrame(8, bytesOf({0x03})), "", 1005, ""},
        {clientFrame(8, bytesOf({0x0B, 0xB8})), bytesOf({0x0B, 0xB8}), 3000, ""},
        {clientFrame(8, bytesOf({0x13, 0x87}) + "x"), bytesOf({0x13, 0x87}), 4999, "x"},
        {clientFrame(8, bytesOf({0x03, 0xE9}) + longReason), bytesOf({0x03, 0xE9}), 1001, longReason},
        // A close inside a fragmented message: the unfinished message is dropped.
        {clientFrame(1, "part", false) + clientFrame(8, bytesOf({0x03, 0xF0}) + "caf\xC3\xA9"), bytesOf({0x03, 0xF0}),
         1008, "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        WsPair pair;
        pair.send(c.frames + clientFrame(1, "ignored after the close"));
        auto r = pair.receive();
        ASSERT_TRUE(r->result);
        EXPECT_EQ(r->result->kind, WsError::Kind::closed);
        EXPECT_EQ(r->result->closeCode, c.code);
        EXPECT_EQ(r->result->reason, c.reason);
        EXPECT_EQ(r->message, "");

        auto echo = pair.nextFrame();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->opcode, 8);
        EXPECT_TRUE(echo->fin);
        EXPECT_FALSE(echo->masked);
        EXPECT_EQ(echo->payload, c.echo);

        // Reading stays ended with the same failure; sending is over.
        auto again = pair.receive();
        ASSERT_TRUE(again->result);
        EXPECT_EQ(again->result->kind, WsError::Kind::closed);
        EXPECT_EQ(again->result->closeCode, c.code);
        EXPECT_EQ(again->result->reason, c.reason);
        EXPECT_EQ(describe(pair.sendBinary("late")), "websocket: close sent");
        pair.driveFor(50ms);
        EXPECT_EQ(pair.received, "");
    }
}

TEST(WsConnReceive, ProtocolErrorsSendClose1002WithTheReason) {
    const std::string longest =
        "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK";
    struct Case {
        std::string frames;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {clientFrame(1, "x", true, 0x37fa213d, true, 0x40), "RSV1 set"},
        {clientFrame(1, "x", true, 0x37fa213d, false), "bad MASK"},
        {clientFrame(1, "x", true, 0x37fa213d, false, 0x20), "RSV2 set, bad MASK"},
        {clientFrame(3, "x"), "bad opcode 3"},
        {clientFrame(9, patternBytes(126)), "len > 125 for control"},
        {clientFrame(9, "abc", false), "FIN not set on control"},
        {clientFrame(0, "x"), "continuation after FIN"},
        {clientFrame(1, "a", false) + clientFrame(1, "b"), "data before FIN"},
        {clientFrame(8, bytesOf({0x03, 0xEC})), "bad close code 1004"},
        {clientFrame(8, bytesOf({0x03, 0xED})), "bad close code 1005"},
        {clientFrame(8, bytesOf({0x13, 0x88})), "bad close code 5000"},
        {clientFrame(8, bytesOf({0x03, 0xE8, 0xFF})), "invalid utf8 payload in close frame"},
        {bytesOf({0x79, 0x7E, 0, 0}), longest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        WsPair pair;
        pair.send(c.frames + clientFrame(1, "ignored after the error"));
        auto r = pair.receive();
        ASSERT_TRUE(r->result);
        EXPECT_EQ(r->result->kind, WsError::Kind::protocol);
        EXPECT_EQ(r->result->message(), "websocket: " + c.reason);

        auto close = pair.nextFrame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, 8);
        EXPECT_TRUE(close->fin);
        EXPECT_FALSE(close->masked);
        EXPECT_EQ(close->payload, bytesOf({0x03, 0xEA}) + c.reason);

        auto again = pair.receive();
        ASSERT_TRUE(again->result);
        EXPECT_EQ(again->result->message(), "websocket: " + c.reason);
        EXPECT_EQ(describe(pair.sendBinary("late")), "websocket: close sent");
        pair.driveFor(50ms);
        EXPECT_EQ(pair.received, "");
    }
}

TEST(WsConnClosePayload, CodeThenReasonCutTo125Bytes) {
    // No frame head yields a reason longer than 123 bytes (the longest list
    // of problems is 85), so the cut is checked here rather than on the wire.
    EXPECT_EQ(closePayload(1000), bytesOf({0x03, 0xE8}));
    EXPECT_EQ(closePayload(1002, "bad MASK"), bytesOf({0x03, 0xEA}) + "bad MASK");
    std::string fits(123, 'a');
    EXPECT_EQ(closePayload(1002, fits), bytesOf({0x03, 0xEA}) + fits);
    std::string tooLong = std::string(123, 'b') + "cut";
    EXPECT_EQ(closePayload(4999, tooLong), bytesOf({0x13, 0x87}) + std::string(123, 'b'));
}

TEST(WsConnReceive, ReadLimitSendsNothingAndLeavesSendingOpen) {
    const std::uint64_t largest = 0x7FFF'FFFF'FFFF'FFFF;
    auto continuation = [](std::uint64_t length) {
        std::string frame = bytesOf({0x80, 0xFF});
        for (int i = 7; i >= 0; --i) frame += static_cast<char>((length >> (8 * i)) & 0xff);
        return frame + bytesOf({1, 2, 3, 4});
    };
    const std::vector<std::string> cases = {
        bytesOf({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}),
        clientFrame(2, "abc", false) + continuation(largest - 2),
    };
    for (const auto& frames : cases) {
        WsPair pair;
        pair.send(frames);
        auto r = pair.receive();
        ASSERT_TRUE(r->result);
        EXPECT_EQ(r->result->message(), "websocket: read limit exceeded");
        pair.driveFor(100ms);
        EXPECT_EQ(pair.received, "");
        EXPECT_EQ(describe(pair.sendBinary("still open")), "success");
        auto frame = pair.nextFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, "still open");
    }
}

TEST(WsConnReceive, EndOfStreamAnywhereIsClose1006AndSendsNothing) {
    std::string text = clientFrame(1, "hello");
    std::string medium = clientFrame(2, patternBytes(300));
    std::string large = clientFrame(2, patternBytes(70000));
    const std::vector<std::string> cases = {
        "",                                      // between messages
        text.substr(0, 1),                       // inside the head
        medium.substr(0, 3),                     // inside the 16-bit length
        large.substr(0, 6),                      // inside the 64-bit length
        text.substr(0, 4),                       // inside the mask
        text.substr(0, text.size() - 1),         // inside the payload
        large.substr(0, 40000),                  // far inside a long payload
        clientFrame(1, "first", false),          // between fragments
        clientFrame(9, "ping").substr(0, 8),     // inside a control payload
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        WsPair pair;
        auto r = pair.startReceive();
        pair.send(cases[i]);
        ASSERT_TRUE(pair.driveUntil([&] { return pair.outgoing.empty(); }));
        pair.peer.shutdown(tcp::socket::shutdown_send);
        ASSERT_TRUE(pair.driveUntil([&] { return r->done; }));
        ASSERT_TRUE(r->result);
        EXPECT_EQ(r->result->kind, WsError::Kind::closed);
        EXPECT_EQ(r->result->closeCode, 1006);
        EXPECT_EQ(r->result->reason, "unexpected EOF");
        auto again = pair.receive();
        ASSERT_TRUE(again->result);
        EXPECT_EQ(again->result->closeCode, 1006);
        pair.driveFor(50ms);
        EXPECT_EQ(pair.received, "");
        // The writing side is untouched.
        EXPECT_EQ(describe(pair.sendBinary("bye")), "success");
    }
}

TEST(WsConnControl, PongThatCannotGetTheWriteLockInTimeIsDropped) {
    WsPair pair(4096);
    pair.peerReads = false;
    std::string big = patternBytes(1 << 20, 11);
    auto send = pair.startSend(big);
    pair.driveFor(100ms);
    ASSERT_FALSE(send->done) << "the data send should be stuck on the unread socket";

    pair.send(clientFrame(9, "abc") + clientFrame(1, "after"));
    auto started = Clock::now();
    auto r = pair.startReceive();
    ASSERT_TRUE(pair.driveUntil([&] { return r->done; }, 5s));
    auto waited = Clock::now() - started;
    EXPECT_EQ(describe(r->result), "success");
    EXPECT_EQ(r->message, "after");
    EXPECT_GE(waited, 900ms);  // it did wait for the lock ...
    EXPECT_LT(waited, 3s);     // ... but only about a second
    EXPECT_FALSE(send->done);

    // The data frame goes out whole, with no pong in it or after it.
    pair.peerReads = true;
    std::size_t total = 10 + big.size();
    ASSERT_TRUE(pair.driveUntil([&] { return send->done && pair.received.size() >= total; }, 10s));
    EXPECT_EQ(describe(send->result), "success");
    pair.driveFor(50ms);
    ASSERT_EQ(pair.received.size(), total);
    EXPECT_EQ(pair.received.substr(0, 10), bytesOf({0x82, 0x7F, 0, 0, 0, 0, 0, 0x10, 0, 0}));
    EXPECT_TRUE(pair.received.substr(10) == big);
    pair.received.clear();

    // The connection goes on: the next ping is answered.
    pair.send(clientFrame(9, "xyz") + clientFrame(2, "next"));
    auto next = pair.receive();
    EXPECT_EQ(next->message, "next");
    auto pong = pair.nextFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "xyz");
}

TEST(WsConnCloseNow, PendingReceiveFailsPromptlyAndThePeerSeesNoCloseFrame) {
    WsPair pair;
    auto r = pair.startReceive();
    pair.driveFor(50ms);
    ASSERT_FALSE(r->done);
    auto started = Clock::now();
    pair.closeNowFromAnotherCoroutine();
    ASSERT_TRUE(pair.driveUntil([&] { return r->done; }, 2s));
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_TRUE(r->result);
    ASSERT_TRUE(pair.driveUntil([&] { return pair.peerEof; }, 2s));
    EXPECT_EQ(pair.received, "");
}

TEST(WsConnSend, ASendCancelledWhileWaitingForTheLockWritesAndTouchesNothing) {
    WsPair pair(4096);
    pair.peerReads = false;
    // Fill the path to the peer, so that the next frame, head and all, waits
    // inside the connection with the write lock held.
    std::string filler;
    {
        auto& socket = pair.conn->socket();
        socket.non_blocking(true);
        const std::string chunk(4096, 'f');
        boost::system::error_code ec;
        for (int i = 0; i < 10000 && !ec; ++i) filler.append(chunk, 0, socket.write_some(asio::buffer(chunk), ec));
        ASSERT_TRUE(ec == asio::error::would_block || ec == asio::error::try_again) << ec.message();
    }
    std::string first = patternBytes(300, 21);
    auto holding = pair.startSend(first);
    pair.driveFor(50ms);
    ASSERT_FALSE(holding->done) << "the first send should wait for the unread socket";

    // A second send waits for the lock and is cancelled from outside.
    asio::cancellation_signal cancel;
    auto waiting = std::make_shared<Send>(patternBytes(200, 22));
    auto threw = std::make_shared<bool>(false);
    asio::co_spawn(pair.context, sendFrom(pair.conn.get(), waiting),
                   asio::bind_cancellation_slot(cancel.slot(), [threw](std::exception_ptr e) { *threw = e != nullptr; }));
    pair.driveFor(20ms);
    ASSERT_FALSE(waiting->done);
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(pair.driveUntil([&] { return waiting->done || *threw; }, 2s));
    EXPECT_FALSE(*threw) << "a cancelled send must end with a result, not an exception";
    EXPECT_TRUE(waiting->result) << "a cancelled send reports that it sent nothing";
    EXPECT_FALSE(holding->done);
    EXPECT_FALSE(pair.conn->writeFailure()) << "a cancelled wait is no failure of the connection";

    // The first frame arrives as it was, head included, and nothing of the
    // cancelled one.
    pair.peerReads = true;
    std::size_t total = filler.size() + 4 + first.size();
    ASSERT_TRUE(pair.driveUntil([&] { return holding->done && pair.received.size() >= total; }, 5s));
    EXPECT_EQ(describe(holding->result), "success");
    pair.driveFor(50ms);
    ASSERT_EQ(pair.received.size(), total);
    EXPECT_TRUE(pair.received.substr(0, filler.size()) == filler);
    EXPECT_EQ(pair.received.substr(filler.size(), 4), bytesOf({0x82, 0x7E, 0x01, 0x2C}));
    EXPECT_TRUE(pair.received.substr(filler.size() + 4) == first);
    pair.received.clear();
    EXPECT_EQ(describe(pair.sendBinary("after")), "success");
}

// ---------------------------------------------------------------------------
// Messages whose payload waits in a pipe (where the system can splice).

// A pipe holding exactly `bytes`, spliced from a loopback connection they
// were written to; an empty pipe when that did not work in time.
PooledPipe pipeHolding(asio::io_context& context, std::string_view bytes) {
    boost::system::error_code ec;
    PooledPipe pipe = PooledPipe::take(ec);
    if (!pipe) return {};
    auto [writer, reader] = testing::loopbackPair(context);
    asio::write(writer, asio::buffer(bytes.data(), bytes.size()));
    reader.native_non_blocking(true);
    for (int i = 0; i < 1000 && pipe.held() < bytes.size(); ++i) {
        spliceFromSocket(reader, pipe, bytes.size() - pipe.held(), ec);
        if (ec == asio::error::would_block) std::this_thread::sleep_for(1ms);
        else if (ec) break;
    }
    if (pipe.held() != bytes.size()) return {};
    return pipe;
}

struct PipeSend {
    PooledPipe pipe;
    std::size_t length = 0;
    bool done = false;
    WsConn::Result result;
};

asio::awaitable<void> sendFromPipe(WsConn* conn, std::shared_ptr<PipeSend> send) {
    auto result = co_await conn->sendBinaryMessage(send->pipe, send->length);
    send->result = std::move(result);
    send->done = true;
}

std::shared_ptr<PipeSend> startPipeSend(WsPair& pair, std::string_view payload) {
    auto send = std::make_shared<PipeSend>();
    send->pipe = pipeHolding(pair.context, payload);
    send->length = payload.size();
    EXPECT_TRUE(send->pipe) << "no pipe could be filled";
    asio::co_spawn(pair.context, sendFromPipe(pair.conn.get(), send), failOnException);
    return send;
}

// The same tests for both kinds of data send: bytes copied from memory,
// and bytes moved from a pipe.
enum class SendKind { copied, piped };

class WsConnSends : public ::testing::TestWithParam<SendKind> {
protected:
    void SetUp() override {
        if (GetParam() == SendKind::piped && !systemSplices()) GTEST_SKIP() << "this system does not splice";
        ignoreBrokenPipeSignal();
    }

    // A send of either kind; one of the two is set.
    struct Started {
        std::shared_ptr<Send> copied;
        std::shared_ptr<PipeSend> piped;

        bool done() const { return copied ? copied->done : piped->done; }
        const WsConn::Result& result() const { return copied ? copied->result : piped->result; }
        // The bytes a piped send left in its pipe.
        std::size_t pipeLeft() const { return piped ? piped->pipe.held() : 0; }
    };
    static Started start(WsPair& pair, SendKind kind, std::string payload) {
        if (kind == SendKind::copied) return {pair.startSend(std::move(payload)), nullptr};
        return {nullptr, startPipeSend(pair, payload)};
    }
    Started start(WsPair& pair, std::string payload) { return start(pair, GetParam(), std::move(payload)); }
    // More than the small buffers take; a pipe holds at most 64 KiB.
    std::size_t bigPayload() const { return GetParam() == SendKind::piped ? 65536 : 200000; }
};

INSTANTIATE_TEST_SUITE_P(BothKinds, WsConnSends, ::testing::Values(SendKind::copied, SendKind::piped),
                         [](const auto& info) { return info.param == SendKind::copied ? "Copied" : "Piped"; });

TEST_P(WsConnSends, EachMessageIsOneUnmaskedFinalBinaryFrameAndNothingIsLeftBehind) {
    struct Case {
        std::size_t size;
        std::string head;
    };
    const std::vector<Case> cases = {
        {1, bytesOf({0x82, 0x01})},
        {125, bytesOf({0x82, 0x7D})},
        {126, bytesOf({0x82, 0x7E, 0x00, 0x7E})},
        {127, bytesOf({0x82, 0x7E, 0x00, 0x7F})},
        {200, bytesOf({0x82, 0x7E, 0x00, 0xC8})},
        {65535, bytesOf({0x82, 0x7E, 0xFF, 0xFF})},
        {65536, bytesOf({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
        {70000, bytesOf({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70})},
    };
    WsPair pair;
    for (const auto& c : cases) {
        if (GetParam() == SendKind::piped && c.size > 65536) continue;  // more than a pipe holds
        SCOPED_TRACE(c.size);
        std::string payload = patternBytes(c.size, static_cast<unsigned>(c.size));
        auto s = start(pair, payload);
        std::size_t total = c.head.size() + c.size;
        ASSERT_TRUE(pair.driveUntil([&] { return s.done() && pair.received.size() >= total; }));
        EXPECT_EQ(describe(s.result()), "success");
        EXPECT_EQ(s.pipeLeft(), 0u);
        pair.driveFor(20ms);
        ASSERT_EQ(pair.received.size(), total);  // one frame, nothing more
        EXPECT_EQ(pair.received.substr(0, c.head.size()), c.head);
        EXPECT_TRUE(pair.received.substr(c.head.size()) == payload) << "payload changed";
        pair.received.clear();
    }
}

// A peer that reads nothing leaves the send waiting for room; closeNow from
// the other coroutine ends it at once, the failure sticks for both kinds
// of send, and the bytes not sent stay in the pipe (whose lease then closes
// it rather than lend it again).
TEST_P(WsConnSends, CloseNowEndsAWaitingSendAtOnceAndTheFailureSticks) {
    if (GetParam() == SendKind::copied && testing::runningUnderWine())
        GTEST_SKIP() << "Wine 8 leaves a send that waits for buffer space pending when its socket is closed "
                        "(Windows cancels it, and so does Wine on a receive)";
    WsPair pair(4096);
    pair.peerReads = false;
    auto send = start(pair, patternBytes(bigPayload(), 4));
    pair.driveFor(100ms);
    ASSERT_FALSE(send.done());
    pair.closeNowFromAnotherCoroutine();
    ASSERT_TRUE(pair.driveUntil([&] { return send.done(); }, 2s));
    ASSERT_TRUE(send.result());
    if (GetParam() == SendKind::piped) {
        EXPECT_GT(send.pipeLeft(), 0u);
    }
    ASSERT_TRUE(pair.conn->writeFailure());
    auto stored = pair.conn->writeFailure()->message();
    EXPECT_EQ(send.result()->message(), stored);
    for (auto kind : {SendKind::copied, SendKind::piped}) {
        if (kind == SendKind::piped && !systemSplices()) continue;
        auto again = start(pair, kind, "more");
        ASSERT_TRUE(pair.driveUntil([&] { return again.done(); }));
        EXPECT_EQ(describe(again.result()), stored);
    }
}

// The write lock is held across the frame head and the payload: a pong that
// a ping asks for while a data message waits for room follows it.
TEST_P(WsConnSends, APongWaitsForTheDataMessageAndFollowsIt) {
    WsPair pair(4096);
    pair.peerReads = false;
    std::string payload = patternBytes(bigPayload(), 6);
    auto send = start(pair, payload);
    pair.driveFor(50ms);
    ASSERT_FALSE(send.done()) << "the message should wait for the peer";

    pair.send(clientFrame(9, "abc") + clientFrame(1, "after"));
    auto r = pair.startReceive();
    pair.driveFor(100ms);
    EXPECT_FALSE(r->done);  // the pong is waiting for the lock
    pair.peerReads = true;
    ASSERT_TRUE(pair.driveUntil([&] { return r->done && send.done(); }, 3s));
    EXPECT_EQ(r->message, "after");
    EXPECT_EQ(describe(send.result()), "success");
    auto data = pair.nextFrame();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->opcode, 2);
    EXPECT_TRUE(data->payload == payload);
    auto pong = pair.nextFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "abc");
}

} // namespace
} // namespace skarnveld
