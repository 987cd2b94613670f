#pragma once
// Pieces the bridge load client and the soak client share: the byte pattern
// every connection sends and checks, client frame heads, and a reader for
// the server's unmasked frames.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld::bench {

// The mask key every client frame carries. A fixed key is enough here: the
// bridge unmasks whatever key it gets, and the client can mask the whole
// pattern once, up front.
inline constexpr std::array<std::uint8_t, 4> maskKey{0x37, 0xfa, 0x21, 0x3d};

// Stream offset o of a connection with seed s carries pattern[(o + s) % patternPeriod].
// The period is a multiple of 4, so every message that starts at a multiple
// of 4 of the stream can be sent straight from the masked copy.
inline constexpr std::size_t patternPeriod = 65532;
inline constexpr std::size_t patternSpare = 256 * 1024;

struct Pattern {
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> masked;

    Pattern() : plain(patternPeriod + patternSpare), masked(plain.size()) {
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        for (std::size_t i = 0; i < patternPeriod; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            plain[i] = static_cast<std::uint8_t>(x >> 24);
        }
        for (std::size_t i = patternPeriod; i < plain.size(); ++i) plain[i] = plain[i - patternPeriod];
        for (std::size_t i = 0; i < plain.size(); ++i) masked[i] = plain[i] ^ maskKey[i & 3];
    }

    // The bytes at `offset` of the stream with `seed`; valid for up to
    // patternSpare bytes.
    const std::uint8_t* at(std::uint64_t offset, std::uint64_t seed, bool maskedCopy = false) const {
        std::size_t start = static_cast<std::size_t>((offset + seed) % patternPeriod);
        return (maskedCopy ? masked.data() : plain.data()) + start;
    }
};

// A masked binary frame head for `length` payload bytes; returns its size.
// The mask key is maskKey turned by `keyShift` bytes, so that a payload
// taken from the masked pattern at a start s fits the key when
// keyShift == s % 4: messages then need not start at a multiple of 4.
inline std::size_t clientFrameHead(std::uint64_t length, std::uint8_t* head, std::size_t keyShift = 0) {
    std::size_t size;
    head[0] = 0x82;
    if (length <= 125) {
        head[1] = static_cast<std::uint8_t>(0x80 | length);
        size = 2;
    } else if (length <= 0xffff) {
        head[1] = 0x80 | 126;
        head[2] = static_cast<std::uint8_t>(length >> 8);
        head[3] = static_cast<std::uint8_t>(length);
        size = 4;
    } else {
        head[1] = 0x80 | 127;
        for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
        size = 10;
    }
    for (std::size_t i = 0; i < 4; ++i) head[size + i] = maskKey[(keyShift + i) & 3];
    return size + 4;
}

// A whole masked control frame (close 8, ping 9, pong 10); `payload` is at
// most 125 bytes.
inline std::string clientControlFrame(std::uint8_t opcode, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    frame += static_cast<char>(0x80 | payload.size());
    frame.append(reinterpret_cast<const char*>(maskKey.data()), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ maskKey[i & 3]);
    return frame;
}

// Reads the server's frames from whatever pieces the socket hands over and
// passes the payload bytes of data frames on; pongs are counted and skipped.
// Stops at a close frame or at anything a server must not send.
class FrameReader {
public:
    enum class Status { more, closed, bad };

    template <typename OnPayload>
    Status feed(const std::uint8_t* data, std::size_t size, OnPayload&& onPayload) {
        while (size > 0) {
            if (payloadLeft_ == 0) {
                while (headHave_ < headNeed_ && size > 0) {
                    head_[headHave_++] = *data++;
                    --size;
                    if (headHave_ == 2) {
                        if (head_[1] & 0x80) return Status::bad;  // servers never mask
                        unsigned field = head_[1] & 0x7f;
                        headNeed_ = 2 + (field == 126 ? 2 : field == 127 ? 8 : 0);
                    }
                }
                if (headHave_ < headNeed_) return Status::more;
                unsigned opcode = head_[0] & 0x0f;
                unsigned field = head_[1] & 0x7f;
                std::uint64_t length = field;
                if (field == 126) length = (std::uint64_t{head_[2]} << 8) | head_[3];
                if (field == 127) {
                    length = 0;
                    for (int i = 0; i < 8; ++i) length = (length << 8) | head_[2 + i];
                }
                headHave_ = 0;
                headNeed_ = 2;
                if (opcode == 8) return Status::closed;
                skipping_ = opcode == 10;
                if (skipping_) ++pongs_;
                else if (opcode != 0 && opcode != 2) return Status::bad;
                payloadLeft_ = length;
                continue;
            }
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, size));
            if (!skipping_ && !onPayload(data, take)) return Status::bad;
            data += take;
            size -= take;
            payloadLeft_ -= take;
        }
        return Status::more;
    }

    std::uint64_t pongs() const { return pongs_; }

private:
    std::array<std::uint8_t, 14> head_{};
    std::size_t headHave_ = 0;
    std::size_t headNeed_ = 2;
    std::uint64_t payloadLeft_ = 0;
    bool skipping_ = false;
    std::uint64_t pongs_ = 0;
};

// The upgrade request for the bridge to 127.0.0.1:`echoPort`, with the key
// from RFC 6455's example.
inline std::string upgradeRequest(int port, int echoPort) {
    return "GET /to/127.0.0.1:" + std::to_string(echoPort) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

inline constexpr std::string_view expectedAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

} // namespace skarnveld::bench
