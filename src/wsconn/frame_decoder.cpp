#include "wsconn/frame_decoder.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

// SSE2 is part of every x86-64 processor, and the 128-bit NEON registers of
// every 64-bit ARM one; elsewhere the 8-byte loop does the wide steps alone.
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#define SKARNVELD_UNMASK_16 1
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#define SKARNVELD_UNMASK_16 1
#include <arm_neon.h>
#endif

namespace skarnveld {

#if defined(SKARNVELD_UNMASK_16)
namespace {
// The processor's 16-byte steps: the key repeated over a register, and
// `blocks` blocks of 16 bytes at `at` XORed with it, all loaded before any is
// stored so that the loads need not wait for the stores.
#if defined(__aarch64__)
using KeyBlock = uint8x16_t;
KeyBlock keyBlockOf(const std::uint8_t (&wide)[8]) { return vcombine_u8(vld1_u8(wide), vld1_u8(wide)); }
template <int blocks>
void xorBlocks(std::uint8_t* at, KeyBlock key) {
    uint8x16_t data[blocks];
    for (int k = 0; k < blocks; ++k) data[k] = vld1q_u8(at + 16 * k);
    for (int k = 0; k < blocks; ++k) vst1q_u8(at + 16 * k, veorq_u8(data[k], key));
}
#else
using KeyBlock = __m128i;
KeyBlock keyBlockOf(const std::uint8_t (&wide)[8]) {
    long long word;
    std::memcpy(&word, wide, 8);
    return _mm_set1_epi64x(word);
}
template <int blocks>
void xorBlocks(std::uint8_t* at, KeyBlock key) {
    auto* p = reinterpret_cast<__m128i*>(at);
    __m128i data[blocks];
    // Unaligned loads and stores, because a payload can start at any offset of the input.
    for (int k = 0; k < blocks; ++k) data[k] = _mm_loadu_si128(p + k);
    for (int k = 0; k < blocks; ++k) _mm_storeu_si128(p + k, _mm_xor_si128(data[k], key));
}
#endif
} // namespace
#endif

// Gathers all the problems instead of stopping at the first. With first 0x09, second 0x7e and no
// message open, the result is "len > 125 for control, FIN not set on control, bad MASK".
std::string frameHeadProblems(std::uint8_t first, std::uint8_t second, bool inMessage) {
    std::string problems;
    auto add = [&](std::string_view problem) {
        if (!problems.empty()) problems += ", ";
        problems += problem;
    };
    if (first & 0x40) add("RSV1 set");
    if (first & 0x20) add("RSV2 set");
    if (first & 0x10) add("RSV3 set");
    bool fin = first & 0x80;
    unsigned opcode = first & 0x0f;
    unsigned lengthField = second & 0x7f;
    switch (opcode) {
    case 0:
        if (!inMessage) add("continuation after FIN");
        break;
    case 1:
    case 2:
        if (inMessage) add("data before FIN");
        break;
    case 8:
    case 9:
    case 10:
        // 126 and 127 announce an extended length. Refusing them here keeps a control payload
        // within the 125 bytes of control_.
        if (lengthField >= 126) add("len > 125 for control");
        if (!fin) add("FIN not set on control");
        break;
    default:
        add("bad opcode " + std::to_string(opcode));
    }
    if (!(second & 0x80)) add("bad MASK");
    return problems;
}

// The gaps are 1004 to 1006 and 1014 to 2999. 1005 and 1006 are among the codes reserved for local
// reporting, which may not appear in a frame.
bool closeCodeAccepted(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
           (code >= 3000 && code <= 4999);
}

// With position 3 and 21 bytes, one byte uses key[3], a 16-byte step follows where that is built
// in, the last 4 bytes go singly, and the result is 0, as (3 + 21) & 3. The wide steps leave
// `position` alone because they cover multiples of 4 bytes.
std::size_t unmask(std::span<std::uint8_t> bytes, const std::array<std::uint8_t, 4>& key, std::size_t position) {
    std::size_t i = 0;
    // Byte by byte until the key lines up with position 0, then 64, 16 and 8
    // bytes at a time with the key repeated, then the tail. Every byte from a
    // browser passes here, so the wide steps matter.
    for (; i < bytes.size() && (position & 3) != 0; ++i, ++position) bytes[i] ^= key[position & 3];
    if (bytes.size() - i >= 8) {
        std::uint8_t wide[8];
        // The key twice over in memory order. Copying it into a word with memcpy keeps that order,
        // so the XOR is right on either endianness.
        for (int k = 0; k < 8; ++k) wide[k] = key[k & 3];
        std::uint64_t keyWord;
        std::memcpy(&keyWord, wide, 8);
#if defined(SKARNVELD_UNMASK_16)
        const KeyBlock keyBlock = keyBlockOf(wide);
        for (; bytes.size() - i >= 64; i += 64) xorBlocks<4>(bytes.data() + i, keyBlock);
        for (; bytes.size() - i >= 16; i += 16) xorBlocks<1>(bytes.data() + i, keyBlock);
#endif
        for (; bytes.size() - i >= 8; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            word ^= keyWord;
            std::memcpy(bytes.data() + i, &word, 8);
        }
    }
    for (; i < bytes.size(); ++i, ++position) bytes[i] ^= key[position & 3];
    return position & 3;
}

// Keeps the event so that later calls to `next` can repeat it; those calls take no input.
FrameDecoder::Event FrameDecoder::fail(Event::Kind kind, std::string reason) {
    state_ = State::failed;
    failure_ = Event{};
    failure_.kind = kind;
    failure_.reason = std::move(reason);
    return failure_;
}

// Loops until there is an event or the input runs out, so finishHead's needMore only means another
// turn. The caller should skip `consumed` bytes and call again until needMore comes back:
// messageEnd takes no input of its own and appears on the call after the last payload piece.
FrameDecoder::Event FrameDecoder::next(std::span<std::uint8_t> input, std::size_t& consumed) {
    consumed = 0;
    for (;;) {
        switch (state_) {
        case State::failed:
            return failure_;

        case State::head:
        case State::extendedLength:
        case State::mask: {
            std::size_t take = std::min(scratchNeed_ - scratchHave_, input.size() - consumed);
            // copy_n, not memcpy: an empty input may have no data pointer at all.
            std::copy_n(input.data() + consumed, take, scratch_.data() + scratchHave_);
            scratchHave_ += take;
            consumed += take;
            if (scratchHave_ < scratchNeed_) return Event{};  // needMore
            Event event = finishHead();
            if (event.kind != Event::Kind::needMore) return event;
            break;
        }

        case State::payload: {
            // Reached after the last byte of a frame and also for a frame of length 0, which
            // therefore gives no payload event. Without FIN the loop goes straight on to the next
            // head.
            if (remaining_ == 0) {
                state_ = State::head;
                scratchHave_ = 0;
                scratchNeed_ = 2;
                if (fin_) {
                    inMessage_ = false;
                    Event event;
                    event.kind = Event::Kind::messageEnd;
                    event.type = messageType_;
                    return event;
                }
                break;
            }
            std::size_t available = input.size() - consumed;
            if (available == 0) return Event{};
            // The minimum is taken in 64 bits, since remaining_ may exceed size_t on a 32-bit
            // target; the result is at most `available` and fits.
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, available));
            auto bytes = input.subspan(consumed, take);
            // The key position carries over between reads: if 5 bytes of a frame came first, the
            // next byte uses key[1].
            maskPos_ = unmask(bytes, mask_, maskPos_);
            consumed += take;
            remaining_ -= take;
            Event event;
            event.kind = Event::Kind::payload;
            event.data = bytes;
            event.type = messageType_;
            return event;
        }

        case State::controlPayload: {
            std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(remaining_, input.size() - consumed));
            auto bytes = input.subspan(consumed, take);
            maskPos_ = unmask(bytes, mask_, maskPos_);
            // Copied because the payload may be split over several reads, while the event needs it
            // in one piece.
            std::copy_n(bytes.data(), take, control_.data() + controlHave_);
            controlHave_ += take;
            consumed += take;
            remaining_ -= take;
            // More is due only when the input was too short, so every input byte has been taken
            // and needMore holds true.
            if (remaining_ > 0) return Event{};
            state_ = State::head;
            scratchHave_ = 0;
            scratchNeed_ = 2;
            return finishControl();
        }
        }
    }
}

// Called when the head, the extended length or the mask is complete. Returns
// needMore to go on reading, or the event that the head produced.
FrameDecoder::Event FrameDecoder::finishHead() {
    if (state_ == State::head) {
        std::uint8_t first = scratch_[0], second = scratch_[1];
        fin_ = first & 0x80;
        opcode_ = static_cast<Opcode>(first & 0x0f);
        lengthField_ = second & 0x7f;
        // Must run before inMessage_ changes below: the check needs to know whether a message was
        // open before this frame.
        std::string problems = frameHeadProblems(first, second, inMessage_);
        unsigned code = first & 0x0f;
        // Opcodes 0 to 2 are the data frames. One without FIN leaves the message open for
        // continuations.
        if (code <= 2) inMessage_ = !fin_;
        if (!problems.empty()) return fail(Event::Kind::protocolError, std::move(problems));
        scratchHave_ = 0;
        if (lengthField_ >= 126) {
            state_ = State::extendedLength;
            scratchNeed_ = lengthField_ == 126 ? 2 : 8;
            return Event{};
        }
        remaining_ = lengthField_;
        state_ = State::mask;
        scratchNeed_ = 4;
        return Event{};
    }
    if (state_ == State::extendedLength) {
        std::uint64_t length = 0;
        // The length is big endian: bytes 0x01 0x00 give 256. scratchNeed_ still holds the 2 or 8
        // set with the head.
        for (std::size_t i = 0; i < scratchNeed_; ++i) length = (length << 8) | scratch_[i];
        // A length with the top bit set does not fit a signed 64-bit count.
        if (length >> 63) return fail(Event::Kind::readLimit);
        remaining_ = length;
        state_ = State::mask;
        scratchHave_ = 0;
        scratchNeed_ = 4;
        return Event{};
    }
    // The mask is complete: the frame's payload follows.
    std::memcpy(mask_.data(), scratch_.data(), 4);
    // Each frame brings its own key and starts at its first byte.
    maskPos_ = 0;
    scratchHave_ = 0;
    if (opcode_ == Opcode::close || opcode_ == Opcode::ping || opcode_ == Opcode::pong) {
        controlHave_ = 0;
        state_ = State::controlPayload;
        if (remaining_ == 0) {
            state_ = State::head;
            scratchNeed_ = 2;
            return finishControl();
        }
        return Event{};
    }
    // A continuation keeps the type of the message's first frame and adds to its running total.
    if (opcode_ != Opcode::continuation) {
        messageType_ = opcode_ == Opcode::text ? MessageType::text : MessageType::binary;
        messageTotal_ = 0;
    }
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // Compared by subtraction before adding, so the signed total cannot overflow. messageTotal_
    // never exceeds `largest`, so the difference is not negative.
    if (remaining_ > static_cast<std::uint64_t>(largest - messageTotal_)) return fail(Event::Kind::readLimit);
    messageTotal_ += static_cast<std::int64_t>(remaining_);
    frameLength_ = remaining_;
    state_ = State::payload;
    return Event{};
}

// Runs once the control payload is complete, with state_ already back at head, so decoding goes on
// unless a bad close calls `fail`. The spans in its events point into control_, which the next
// control frame overwrites.
FrameDecoder::Event FrameDecoder::finishControl() {
    Event event;
    std::span<const std::uint8_t> payload(control_.data(), controlHave_);
    switch (opcode_) {
    case Opcode::ping:
        event.kind = Event::Kind::ping;
        event.data = payload;
        return event;
    case Opcode::pong:
        event.kind = Event::Kind::pong;
        return event;
    default:
        break;
    }
    event.kind = Event::Kind::close;
    if (payload.size() < 2) {
        // 1005 stands for a close without a code. It is never valid on the wire, and
        // closeCodeAccepted refuses it there.
        event.closeCode = 1005;
        return event;
    }
    // Network byte order: 0x03 0xe8 is 1000.
    std::uint16_t code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
    if (!closeCodeAccepted(code)) return fail(Event::Kind::protocolError, "bad close code " + std::to_string(code));
    auto reason = payload.subspan(2);
    if (!isValidUtf8(std::string_view(reinterpret_cast<const char*>(reason.data()), reason.size())))
        return fail(Event::Kind::protocolError, "invalid utf8 payload in close frame");
    event.closeCode = code;
    event.data = reason;
    return event;
}

} // namespace skarnveld
