#pragma once
// The server side of one open WebSocket connection: whole messages in,
// binary messages out, pings and closes answered on the way.

#include "net/write_all.hpp"
#include "platform/splice.hpp"
#include "wsconn/frame_decoder.hpp"
#include "wsconn/message_buffer.hpp"
#include "wsconn/write_lock.hpp"
#include "wsconn/ws_error.hpp"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace skarnveld {

class WsConn {
public:
    using Result = std::optional<WsError>;  // nothing means success

    // The read buffer (at least `readBufferSize` bytes) is part of the same
    // block of memory as the connection, right behind it, and left
    // uninitialised: the first bytes of every small message then land in a
    // page the connection touches anyway, so an idle connection that has
    // seen only small messages holds no page of its buffer of its own.
    // `ownerRoomSize` bytes between the two are the owner's (see ownerRoom()).
    static std::unique_ptr<WsConn> open(boost::asio::ip::tcp::socket socket, std::size_t readBufferSize,
                                        std::size_t ownerRoomSize = 0);
    WsConn(const WsConn&) = delete;
    WsConn& operator=(const WsConn&) = delete;

    // The block holding a connection, its owner's room and its read buffer.
    struct RoomBehind {
        std::size_t bytes;
    };
    static void* operator new(std::size_t size, RoomBehind room);
    static void operator delete(void* block, RoomBehind room);  // when the constructor throws
    static void operator delete(WsConn* conn, std::destroying_delete_t);

    // One whole data message into `message` (its old contents are dropped).
    // Pings are answered and a close frame echoed before this returns. The
    // first failure ends reading for good and is returned again on later calls.
    boost::asio::awaitable<Result> receiveMessage(MessageType& type, MessageBuffer& message);

    // The next bytes of the current data message appended to `piece` until
    // it holds `limit` bytes or the message ends (`messageEnded`, and then
    // `type`), so that a message of any length costs at most `limit` bytes.
    // Pings and closes are answered on the way, as by receiveMessage. On a
    // failure `piece` is released; pieces returned before stay delivered.
    boost::asio::awaitable<Result> receivePiece(MessageType& type, MessageBuffer& piece, std::size_t limit,
                                                bool& messageEnded);

    // `bytes` as one unfragmented binary frame. One data send at a time.
    // `giveUp`: see writeAll; a send given up fails with a timeout.
    boost::asio::awaitable<Result> sendBinaryMessage(std::string_view bytes, const GiveUpOnStall* giveUp = nullptr);

    // The `length` bytes that `pipe` holds (all it holds) as one unfragmented
    // binary frame, moved from the pipe straight to the socket. One data send
    // at a time, like the other. After a failure bytes may be left in the
    // pipe: the caller must not reuse it (ending the lease closes it).
    boost::asio::awaitable<Result> sendBinaryMessage(PooledPipe& pipe, std::size_t length,
                                                     const GiveUpOnStall* giveUp = nullptr);

    // Bytes for whoever owns the connection, asked for at open() and left
    // uninitialised: they lie in the page the connection touches anyway, so
    // what the owner keeps there costs no page of its own.
    std::span<std::uint8_t> ownerRoom() { return {reinterpret_cast<std::uint8_t*>(this + 1), ownerRoomSize_}; }

    // Closes the connection now, without a close frame; an operation pending
    // in the other coroutine fails at once. Call it on the socket's executor.
    void closeNow();

    // A control frame (payload at most 125 bytes) written before `deadline`,
    // which limits both the wait for the write lock and the write itself.
    boost::asio::awaitable<Result> sendControl(Opcode opcode, std::string_view payload,
                                               std::chrono::steady_clock::time_point deadline);

    // Whether reading found the end of the peer's stream: nothing is left
    // unread, so the socket can be closed without losing what it still sends.
    bool peerEnded() const { return peerEnded_; }
    // Whether a data message is being written: its frame may be partly on
    // the wire, and cutting it there would leave the peer a head that
    // promises bytes that never come.
    bool dataFrameUnderWay() const { return dataFrameUnderWay_; }
    const Result& writeFailure() const { return writeFailure_; }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // How long pongs and close frames may wait for the write lock and the socket.
    static constexpr std::chrono::seconds controlTimeLimit{1};

private:
    WsConn(boost::asio::ip::tcp::socket socket, std::size_t ownerRoomSize, std::size_t readCapacity);

    Result failRead(WsError error);
    void storeWriteFailure(WsError error);
    static Result waitAbandoned();
    boost::asio::awaitable<Result> replyControl(Opcode opcode, std::string_view payload);
    // Answers a ping, pong, close or protocol error: a failure ends reading.
    boost::asio::awaitable<Result> answerControl(FrameDecoder::Event event);
    // Where the next read of the socket goes when the decoder needs more:
    // the read buffer, or the rest of a large frame's payload (up to `limit`
    // bytes in all) straight into `message` and a little of the read buffer.
    // Nothing when the message cannot grow.
    std::optional<std::array<boost::asio::mutable_buffer, 2>> refillBuffers(MessageBuffer& message,
                                                                            std::size_t limit);
    // Takes in the result of that read (`tail`: what was offered in
    // `message`); a failure ends reading.
    Result refilled(MessageBuffer& message, boost::asio::mutable_buffer tail, boost::system::error_code ec,
                    std::size_t n);
    // The data head's first `headSize` bytes, then the pipe's `length` bytes.
    boost::asio::awaitable<boost::system::error_code> writeHeadThenPipe(std::size_t headSize, PooledPipe& pipe,
                                                                        std::size_t length,
                                                                        const GiveUpOnStall* giveUp);

    boost::asio::ip::tcp::socket socket_;
    std::size_t ownerRoomSize_;  // right behind this object, in the same block
    std::uint8_t* readBuffer_;   // behind the owner's room
    std::size_t readCapacity_;
    std::size_t readBegin_ = 0;
    std::size_t readEnd_ = 0;
    FrameDecoder decoder_;
    Result readFailure_;
    bool peerEnded_ = false;

    WriteLock writeLock_;
    Result writeFailure_;
    bool dataFrameUnderWay_ = false;
    std::array<std::uint8_t, 10> dataHead_{};
};

// The head of an unmasked, final binary frame of `length` bytes; returns
// how many bytes of `head` it uses (2, 4 or 10).
std::size_t binaryFrameHead(std::uint64_t length, std::array<std::uint8_t, 10>& head);

// A close frame's payload: the code, 2 bytes big-endian, then as much of
// `reason` as fits in the 125 bytes a control frame may carry.
std::string closePayload(std::uint16_t code, std::string_view reason = {});

} // namespace skarnveld
