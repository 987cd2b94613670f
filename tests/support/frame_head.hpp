#pragma once
// A WebSocket frame head's first bytes, written and read for the tests on
// their own (never with the program's code, so that a fault there does not
// hide in both): the first byte, then the length in its shortest form,
// with the mask bit; the mask key, where there is one, follows.

#include <cstddef>
#include <cstdint>

namespace skarnveld::testing {

// Writes the first byte and the length form into `head` (room for 10
// bytes); returns how many bytes that took: 2, 4 or 10.
inline std::size_t writeFrameHead(std::uint8_t first, bool masked, std::uint64_t length, std::uint8_t* head) {
    const std::uint8_t maskBit = masked ? 0x80 : 0;
    head[0] = first;
    if (length <= 125) {
        head[1] = static_cast<std::uint8_t>(maskBit | length);
        return 2;
    }
    if (length <= 0xffff) {
        head[1] = static_cast<std::uint8_t>(maskBit | 126);
        head[2] = static_cast<std::uint8_t>(length >> 8);
        head[3] = static_cast<std::uint8_t>(length);
        return 4;
    }
    head[1] = static_cast<std::uint8_t>(maskBit | 127);
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    return 10;
}

// How many bytes the first byte and the length form take, told by the
// second byte: 2, 4 or 10 (a mask key would follow them).
inline std::size_t frameLengthHeadSize(std::uint8_t second) {
    const unsigned field = second & 0x7f;
    return field == 126 ? 4 : field == 127 ? 10 : 2;
}

// The payload length in a head that has at least frameLengthHeadSize bytes.
inline std::uint64_t framePayloadLength(const std::uint8_t* head) {
    const unsigned field = head[1] & 0x7f;
    if (field == 126) return (std::uint64_t{head[2]} << 8) | head[3];
    if (field != 127) return field;
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | head[2 + i];
    return length;
}

} // namespace skarnveld::testing
