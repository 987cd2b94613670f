#include "support/ws_frames.hpp"

#include "support/frame_head.hpp"

namespace skarnveld::testing {

std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin, std::uint32_t key, bool masked,
                        std::uint8_t firstByteExtra) {
    std::uint8_t head[10];
    std::size_t size = writeFrameHead(static_cast<std::uint8_t>((fin ? 0x80 : 0) | firstByteExtra | opcode), masked,
                                      payload.size(), head);
    std::string frame(reinterpret_cast<const char*>(head), size);
    std::uint8_t k[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                         static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
    if (masked) frame.append(reinterpret_cast<const char*>(k), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += masked ? static_cast<char>(payload[i] ^ k[i % 4]) : payload[i];
    return frame;
}

std::size_t clientFrameHead(std::uint64_t length, std::uint8_t* head, std::size_t keyShift, std::uint8_t opcode,
                            bool fin) {
    std::size_t size = writeFrameHead(static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode), true, length, head);
    for (std::size_t i = 0; i < 4; ++i) head[size + i] = clientMaskKey[(keyShift + i) & 3];
    return size + 4;
}

std::optional<ServerFrame> parseServerFrame(std::string_view bytes, std::size_t& used) {
    if (bytes.size() < 2) return std::nullopt;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data());
    ServerFrame frame;
    frame.fin = raw[0] & 0x80;
    frame.rsv = (raw[0] >> 4) & 0x7;
    frame.opcode = raw[0] & 0x0f;
    frame.masked = raw[1] & 0x80;
    std::size_t at = frameLengthHeadSize(raw[1]);
    if (bytes.size() < at) return std::nullopt;
    std::uint64_t length = framePayloadLength(raw);
    if (frame.masked) at += 4;
    if (bytes.size() < at || bytes.size() - at < length) return std::nullopt;
    frame.headSize = at;
    frame.payload = std::string(bytes.substr(at, length));
    used = at + length;
    return frame;
}

std::string upgradeRequest(std::string_view path, std::string_view extraFields) {
    std::string request = "GET ";
    request += path;
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    request += sampleKey;
    request += "\r\n";
    // Each extra field must bring its own line end, since the next one closes the head.
    request += extraFields;
    request += "\r\n";
    return request;
}

std::string bridgePath(int port) { return "/to/127.0.0.1:" + std::to_string(port); }

std::optional<std::string> upgradeRefusal(std::string_view replyHead) {
    // A 101 status alone is not enough; the reply must also hold the accept value that belongs to
    // sampleKey.
    if (replyHead.rfind("HTTP/1.1 101", 0) == 0 && replyHead.find(sampleAccept) != std::string_view::npos)
        return std::nullopt;
    // With no line end in the reply, find gives npos and the whole text is returned.
    return std::string(replyHead.substr(0, replyHead.find("\r\n")));
}

} // namespace skarnveld::testing
