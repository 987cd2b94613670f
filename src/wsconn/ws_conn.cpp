#include "wsconn/ws_conn.hpp"

#include "memory/buffer_blocks.hpp"
#include "net/as_tuple.hpp"
#include "net/deadline.hpp"
#include "net/write_all.hpp"
#include "platform/socket_tuning.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string closePayload(std::uint16_t code, std::string_view reason) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    payload += reason;
    if (payload.size() > 125) payload.resize(125);
    return payload;
}

std::string WsError::message() const {
    switch (kind) {
    case Kind::closed:
        return "websocket: close " + std::to_string(closeCode) + (reason.empty() ? "" : ": " + reason);
    case Kind::protocol:
        return "websocket: " + reason;
    case Kind::timeout:
        return "websocket: write timeout";
    case Kind::closeSent:
        return "websocket: close sent";
    case Kind::readLimit:
        return "websocket: read limit exceeded";
    case Kind::outOfMemory:
        return "websocket: message too large for the memory available";
    case Kind::network:
        return reason;
    }
    return reason;
}

std::size_t binaryFrameHead(std::uint64_t length, std::array<std::uint8_t, 10>& head) {
    head[0] = 0x82;
    if (length <= 125) {
        head[1] = static_cast<std::uint8_t>(length);
        return 2;
    }
    if (length <= 0xffff) {
        head[1] = 126;
        head[2] = static_cast<std::uint8_t>(length >> 8);
        head[3] = static_cast<std::uint8_t>(length);
        return 4;
    }
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    return 10;
}

std::unique_ptr<WsConn> WsConn::open(tcp::socket socket, std::size_t readBufferSize, std::size_t ownerRoomSize) {
    return std::unique_ptr<WsConn>(new (RoomBehind{ownerRoomSize + readBufferSize})
                                       WsConn(std::move(socket), ownerRoomSize, readBufferSize));
}

// The connection, an owner's room of up to 2 KiB and the first bytes of its
// read buffer share the block's first page, which every connection touches.
static_assert(sizeof(WsConn) + 2048 + 1024 <= bufferBlockSize - 64 * 1024);

namespace {
// Whether a connection with this much room behind it fits a buffer block,
// whose pages it then shares with nothing else: anything larger is a heap block.
bool fitsBufferBlock(std::size_t roomBehind) { return roomBehind <= bufferBlockSize - sizeof(WsConn); }
} // namespace

void* WsConn::operator new(std::size_t size, RoomBehind room) {
    if (fitsBufferBlock(room.bytes)) return takeBufferBlock();
    return ::operator new(size + room.bytes);
}

void WsConn::operator delete(void* block, RoomBehind room) {
    if (fitsBufferBlock(room.bytes))
        giveBackBufferBlock(block);
    else
        ::operator delete(block);
}

void WsConn::operator delete(WsConn* conn, std::destroying_delete_t) {
    bool inBufferBlock = fitsBufferBlock(conn->ownerRoomSize_ + conn->readCapacity_);
    conn->~WsConn();
    if (inBufferBlock)
        giveBackBufferBlock(conn);
    else
        ::operator delete(conn);
}

WsConn::WsConn(tcp::socket socket, std::size_t ownerRoomSize, std::size_t readCapacity)
    : socket_(std::move(socket)),
      ownerRoomSize_(ownerRoomSize),
      readBuffer_(reinterpret_cast<std::uint8_t*>(this) + sizeof(WsConn) + ownerRoomSize),
      readCapacity_(readCapacity) {}

WsConn::Result WsConn::failRead(WsError error) {
    if (!readFailure_) readFailure_ = std::move(error);
    return readFailure_;
}

// A data send whose wait for the write lock was cancelled (or timed out)
// writes nothing; the connection itself has not failed, so nothing is stored.
WsConn::Result WsConn::waitAbandoned() {
    return WsError::network(asio::error::operation_aborted);
}

void WsConn::storeWriteFailure(WsError error) {
    if (!writeFailure_) writeFailure_ = std::move(error);
}

void WsConn::closeNow() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

asio::awaitable<WsConn::Result> WsConn::replyControl(Opcode opcode, std::string_view payload) {
    co_return co_await sendControl(opcode, payload, Clock::now() + controlTimeLimit);
}

namespace {
// The rest of a frame at least this large is read straight into the message...
constexpr std::uint64_t directReadMinimum = 32 * 1024;
// ...with this much room beside it for the next frame's head and a little more.
constexpr std::size_t directReadSpill = 1024;
} // namespace

std::optional<std::array<asio::mutable_buffer, 2>> WsConn::refillBuffers(MessageBuffer& message,
                                                                          std::size_t limit) {
    // The rest of a large frame's payload is read straight into the
    // message, and what follows it into the read buffer, in one read.
    // After one such read the next large frame's head arrives with
    // little payload behind it, so a stream of large frames is read
    // without copying. The message grows at most to twice what has
    // arrived (or one read buffer), never to the length a frame claims.
    std::uint64_t due = decoder_.dataBytesDue();
    std::span<std::uint8_t> tail;
    if (due > 0 && decoder_.dataFrameLength() >= directReadMinimum) {
        auto room = std::min<std::uint64_t>(std::max<std::uint64_t>(readCapacity_, message.size()),
                                            limit - message.size());
        try {
            tail = message.reserveTail(static_cast<std::size_t>(std::min(due, room)), limit);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Beside a direct read only a little room is offered: what lands
    // in the read buffer is copied into a message later.
    return std::array<asio::mutable_buffer, 2>{
        asio::buffer(tail.data(), tail.size()),
        asio::buffer(readBuffer_, tail.empty() ? readCapacity_ : std::min(readCapacity_, directReadSpill))};
}

WsConn::Result WsConn::refilled(MessageBuffer& message, asio::mutable_buffer tail, boost::system::error_code ec,
                                std::size_t n) {
    std::size_t intoMessage = ec ? 0 : std::min(n, tail.size());
    if (intoMessage > 0) {
        std::size_t taken = 0;
        decoder_.next({static_cast<std::uint8_t*>(tail.data()), intoMessage}, taken);  // all payload: unmasked in place
        message.commitTail(intoMessage);
    }
    readBegin_ = 0;
    readEnd_ = ec ? 0 : n - intoMessage;
    if (ec == asio::error::eof) {
        peerEnded_ = true;
        return failRead(WsError::closed(1006, "unexpected EOF"));
    }
    if (ec) return failRead(WsError::network(ec));
    return std::nullopt;
}

asio::awaitable<WsConn::Result> WsConn::answerControl(FrameDecoder::Event event) {
    using Kind = FrameDecoder::Event::Kind;
    switch (event.kind) {
    case Kind::ping: {
        std::string payload(reinterpret_cast<const char*>(event.data.data()), event.data.size());
        auto result = co_await replyControl(Opcode::pong, payload);
        if (result && result->kind != WsError::Kind::timeout && result->kind != WsError::Kind::closeSent)
            co_return failRead(std::move(*result));
        co_return std::nullopt;
    }
    // Payloads are named locals: g++ 12 mishandles the lifetime of
    // temporaries inside a co_await expression.
    case Kind::close: {
        std::string reason(reinterpret_cast<const char*>(event.data.data()), event.data.size());
        std::string echo;  // the code alone; nothing for "no status"
        if (event.closeCode != 1005) echo = closePayload(event.closeCode);
        co_await replyControl(Opcode::close, echo);
        co_return failRead(WsError::closed(event.closeCode, std::move(reason)));
    }
    case Kind::protocolError: {
        std::string payload = closePayload(1002, event.reason);
        co_await replyControl(Opcode::close, payload);
        co_return failRead(WsError::protocol(event.reason));
    }
    default:  // a pong: nothing to answer
        co_return std::nullopt;
    }
}

asio::awaitable<WsConn::Result> WsConn::receiveMessage(MessageType& type, MessageBuffer& message) {
    // Whatever way reading fails, the caller gets no part of an unfinished
    // message, and its memory goes at once (receivePiece releases it).
    message.clear();
    bool ended = false;
    co_return co_await receivePiece(type, message, std::numeric_limits<std::size_t>::max(), ended);
}

asio::awaitable<WsConn::Result> WsConn::receivePiece(MessageType& type, MessageBuffer& into, std::size_t limit,
                                                     bool& messageEnded) {
    // Whatever way reading fails, the piece's memory goes at once.
    struct ReleaseOnFailure {
        MessageBuffer& piece;
        bool succeeded = false;
        ~ReleaseOnFailure() {
            if (!succeeded) piece.release();
        }
    } release{into};
    messageEnded = false;
    if (readFailure_) co_return readFailure_;
    using Kind = FrameDecoder::Event::Kind;
    while (into.size() < limit) {
        // The decoder is given no more than the piece has room for, so that
        // no payload event overflows it; head and control bytes it takes a
        // little at a time, and the rest waits in the read buffer.
        std::size_t offered = std::min(readEnd_ - readBegin_, limit - into.size());
        std::size_t consumed = 0;
        auto event = decoder_.next({readBuffer_ + readBegin_, offered}, consumed);
        readBegin_ += consumed;
        switch (event.kind) {
        case Kind::needMore: {
            if (readBegin_ < readEnd_) break;  // more is here already
            // Awaited here rather than in a coroutine of its own: an idle
            // connection waits right here, and keeps one frame less.
            auto buffers = refillBuffers(into, limit);
            if (!buffers) co_return failRead(WsError::of(WsError::Kind::outOfMemory));
            auto [ec, n] = co_await socket_.async_read_some(*buffers, asTuple);
            if (auto failure = refilled(into, (*buffers)[0], ec, n)) co_return failure;
            break;
        }
        case Kind::payload:
            try {
                into.append(event.data, limit);
            } catch (const std::exception&) {
                co_return failRead(WsError::of(WsError::Kind::outOfMemory));
            }
            break;
        case Kind::messageEnd:
            type = event.type;
            messageEnded = true;
            release.succeeded = true;
            co_return std::nullopt;
        case Kind::ping:
        case Kind::pong:
        case Kind::close:
        case Kind::protocolError:
            // Answered in a coroutine of their own: what that needs lives
            // only while a control frame is answered, not in this frame,
            // which an idle connection keeps while it waits.
            if (auto failure = co_await answerControl(std::move(event))) co_return failure;
            break;
        case Kind::readLimit:
            co_return failRead(WsError::of(WsError::Kind::readLimit));
        }
    }
    release.succeeded = true;
    co_return std::nullopt;
}

namespace {
// Marks a data frame as under way for as long as it lives.
class FrameUnderWay {
public:
    explicit FrameUnderWay(bool& flag) : flag_(flag) { flag_ = true; }
    ~FrameUnderWay() { flag_ = false; }
    FrameUnderWay(const FrameUnderWay&) = delete;
    FrameUnderWay& operator=(const FrameUnderWay&) = delete;

private:
    bool& flag_;
};
} // namespace

asio::awaitable<WsConn::Result> WsConn::sendBinaryMessage(std::string_view bytes, const GiveUpOnStall* giveUp) {
    if (writeFailure_) co_return writeFailure_;
    auto held = co_await writeLock_.acquire();
    if (!held) co_return waitAbandoned();
    if (writeFailure_) co_return writeFailure_;
    FrameUnderWay underWay(dataFrameUnderWay_);
    // The head is shared by every data send: filled only under the lock.
    std::size_t headSize = binaryFrameHead(bytes.size(), dataHead_);
    // Head and payload go to the socket in one gathered write, the payload
    // straight from the caller's memory: nothing is copied or allocated.
    auto ec = co_await writeAll(socket_, asio::buffer(dataHead_.data(), headSize),
                                asio::buffer(bytes.data(), bytes.size()), giveUp);
    if (ec) {
        storeWriteFailure(WsError::network(ec));
        co_return writeFailure_;
    }
    co_return std::nullopt;
}

asio::awaitable<WsConn::Result> WsConn::sendBinaryMessage(PooledPipe& pipe, std::size_t length,
                                                          const GiveUpOnStall* giveUp) {
    // A pipe holding less would leave the loop below waiting for bytes that
    // never come; one holding more would mix two messages.
    if (pipe.held() != length) throw std::invalid_argument("sendBinaryMessage: the pipe holds another length");
    if (writeFailure_) co_return writeFailure_;
    // Held across head and payload, so that a control frame from the other
    // coroutine goes before or after the message, never into it.
    auto held = co_await writeLock_.acquire();
    if (!held) co_return waitAbandoned();
    if (writeFailure_) co_return writeFailure_;
    FrameUnderWay underWay(dataFrameUnderWay_);
    std::size_t headSize = binaryFrameHead(length, dataHead_);
    auto ec = co_await writeHeadThenPipe(headSize, pipe, length, giveUp);
    if (ec) {
        storeWriteFailure(WsError::network(ec));
        co_return writeFailure_;
    }
    co_return std::nullopt;
}

asio::awaitable<boost::system::error_code> WsConn::writeHeadThenPipe(std::size_t headSize, PooledPipe& pipe,
                                                                     std::size_t length,
                                                                     const GiveUpOnStall* giveUp) {
    // The calls below go to the socket itself and must not block.
    auto ec = makeNonBlocking(socket_);
    if (ec) co_return ec;
    std::size_t headSent = 0;
    std::size_t payloadSent = 0;
    // Each round moves some bytes, or waits until the socket has room: a
    // closeNow() or a cancel ends that wait at once.
    while (headSent < headSize || payloadSent < length) {
        if (headSent < headSize)
            headSent += sendSomeWithMore(socket_, dataHead_.data() + headSent, headSize - headSent, length > 0, ec);
        else
            payloadSent += spliceToSocket(pipe, socket_, length - payloadSent, ec);
        if (!ec) continue;
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
        if (!giveUp) {
            auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_write, asTuple);
            if (waitError) co_return waitError;
            continue;
        }
        auto [waitError] = co_await withDeadline<>(socket_.async_wait(tcp::socket::wait_write, asio::deferred),
                                                   Clock::now() + stallCheckInterval);
        if (waitError == asio::error::timed_out && !(*giveUp)()) continue;
        if (waitError) co_return waitError;
    }
    co_return boost::system::error_code{};
}

asio::awaitable<WsConn::Result> WsConn::sendControl(Opcode opcode, std::string_view payload,
                                                    Clock::time_point deadline) {
    std::array<std::uint8_t, 2 + 125> frame;
    std::size_t size = std::min<std::size_t>(payload.size(), 125);
    frame[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
    frame[1] = static_cast<std::uint8_t>(size);
    std::memcpy(frame.data() + 2, payload.data(), size);

    if (Clock::now() >= deadline) co_return WsError::of(WsError::Kind::timeout);
    auto held = co_await writeLock_.acquire(deadline);
    if (!held) co_return WsError::of(WsError::Kind::timeout);
    if (writeFailure_) co_return writeFailure_;
    // The write may take until the deadline; a write cut off by it leaves the
    // stream unusable, so its failure is stored like any other.
    auto [ec, written] = co_await withDeadline<std::size_t>(
        asio::async_write(socket_, asio::buffer(frame.data(), 2 + size), asio::deferred), deadline);
    if (ec) {
        storeWriteFailure(WsError::network(ec));
        co_return writeFailure_;
    }
    if (opcode == Opcode::close) storeWriteFailure(WsError::of(WsError::Kind::closeSent));
    co_return std::nullopt;
}

} // namespace skarnveld
