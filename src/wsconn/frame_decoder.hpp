#pragma once
// Reading client frames, bytes in, events out: no sockets here. The
// connection feeds whatever it has read; the decoder unmasks payload bytes in
// place and says what they are.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace skarnveld {

enum class Opcode : std::uint8_t {
    continuation = 0,
    text = 1,
    binary = 2,
    close = 8,
    ping = 9,
    pong = 10,
};

enum class MessageType { text, binary };

class FrameDecoder {
public:
    struct Event {
        enum class Kind {
            needMore,       // every input byte was taken; feed more
            payload,        // `data`: unmasked bytes of the current data message
            messageEnd,     // the current data message is complete; `type`
            ping,           // `data`: the ping's payload (valid until the next call)
            pong,           // ignored by the connection
            close,          // a valid close frame: `closeCode`, `data` is the reason
            protocolError,  // `reason` without the "websocket: " prefix
            readLimit,      // a length past the largest signed 64-bit count
        };
        Kind kind = Kind::needMore;
        std::span<const std::uint8_t> data;
        MessageType type = MessageType::binary;
        std::uint16_t closeCode = 0;
        std::string reason;
    };

    // Takes bytes from the front of `input` (payload bytes are unmasked in
    // place) and returns the next event; `consumed` says how many were
    // taken. After protocolError or readLimit the decoder is finished and
    // returns the same kind of event again.
    Event next(std::span<std::uint8_t> input, std::size_t& consumed);

    // Whether the decoder is between frames with no message in progress.
    bool idle() const { return state_ == State::head && !inMessage_; }

    // Payload bytes of the current data frame still to come; zero anywhere
    // but inside a data frame's payload. Input of at most this many bytes is
    // all payload: `next` unmasks it in place and returns it as one event.
    std::uint64_t dataBytesDue() const { return state_ == State::payload ? remaining_ : 0; }
    // The whole payload length of that data frame while bytes are due; zero likewise.
    std::uint64_t dataFrameLength() const { return state_ == State::payload && remaining_ > 0 ? frameLength_ : 0; }

private:
    enum class State { head, extendedLength, mask, payload, controlPayload, failed };

    Event finishHead();
    Event finishControl();
    Event fail(Event::Kind kind, std::string reason = {});

    State state_ = State::head;
    std::array<std::uint8_t, 8> scratch_{};  // head, extended length or mask as it arrives
    std::size_t scratchHave_ = 0;
    std::size_t scratchNeed_ = 2;

    bool fin_ = false;
    Opcode opcode_ = Opcode::continuation;
    std::uint8_t lengthField_ = 0;
    std::uint64_t remaining_ = 0;
    std::uint64_t frameLength_ = 0;
    std::array<std::uint8_t, 4> mask_{};
    std::size_t maskPos_ = 0;

    bool inMessage_ = false;           // a fragmented message is in progress
    MessageType messageType_ = MessageType::binary;
    std::int64_t messageTotal_ = 0;    // sum of the frame lengths of the current message

    std::array<std::uint8_t, 125> control_{};
    std::size_t controlHave_ = 0;
    Event failure_;
};

// The reasons a frame head is refused, joined by ", "; empty when it is fine.
// `inMessage` says whether a fragmented message is in progress.
std::string frameHeadProblems(std::uint8_t first, std::uint8_t second, bool inMessage);

// Whether a received close code may be echoed.
bool closeCodeAccepted(std::uint16_t code);

// XORs `bytes` with the masking key, starting at key position `position`;
// returns the position after the last byte.
std::size_t unmask(std::span<std::uint8_t> bytes, const std::array<std::uint8_t, 4>& key, std::size_t position);

} // namespace skarnveld
