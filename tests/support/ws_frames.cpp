#include "support/ws_frames.hpp"

namespace skarnveld::testing {

std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin, std::uint32_t key, bool masked,
                        std::uint8_t firstByteExtra) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | firstByteExtra | opcode);
    std::uint8_t maskBit = masked ? 0x80 : 0;
    if (payload.size() <= 125) {
        frame += static_cast<char>(maskBit | payload.size());
    } else if (payload.size() <= 0xffff) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    }
    std::uint8_t k[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                         static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
    if (masked) frame.append(reinterpret_cast<const char*>(k), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += masked ? static_cast<char>(payload[i] ^ k[i % 4]) : payload[i];
    return frame;
}

std::size_t clientFrameHead(std::uint64_t length, std::uint8_t* head, std::size_t keyShift, std::uint8_t opcode,
                            bool fin) {
    std::size_t size;
    head[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode);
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
    for (std::size_t i = 0; i < 4; ++i) head[size + i] = clientMaskKey[(keyShift + i) & 3];
    return size + 4;
}

std::optional<ServerFrame> parseServerFrame(std::string_view bytes, std::size_t& used) {
    if (bytes.size() < 2) return std::nullopt;
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    ServerFrame frame;
    frame.fin = b(0) & 0x80;
    frame.rsv = (b(0) >> 4) & 0x7;
    frame.opcode = b(0) & 0x0f;
    frame.masked = b(1) & 0x80;
    std::uint64_t length = b(1) & 0x7f;
    std::size_t at = 2;
    if (length == 126) {
        if (bytes.size() < 4) return std::nullopt;
        length = (std::uint64_t{b(2)} << 8) | b(3);
        at = 4;
    } else if (length == 127) {
        if (bytes.size() < 10) return std::nullopt;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | b(2 + i);
        at = 10;
    }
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
    request += extraFields;
    request += "\r\n";
    return request;
}

std::string bridgePath(int port) { return "/to/127.0.0.1:" + std::to_string(port); }

std::optional<std::string> upgradeRefusal(std::string_view replyHead) {
    if (replyHead.rfind("HTTP/1.1 101", 0) == 0 && replyHead.find(sampleAccept) != std::string_view::npos)
        return std::nullopt;
    return std::string(replyHead.substr(0, replyHead.find("\r\n")));
}

} // namespace skarnveld::testing
