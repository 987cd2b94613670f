#pragma once
// Building client frames and reading server frames byte by byte, for tests
// that check what goes over the wire, and the upgrade that comes first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skarnveld::testing {

// A client frame: FIN as given, `opcode`, masked with `key` (as a client
// must), the shortest length form. `firstByteExtra` is ORed into the first
// byte (reserved bits); `masked` false leaves the mask bit clear.
std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                        std::uint32_t key = 0x37fa213d, bool masked = true, std::uint8_t firstByteExtra = 0);

// clientFrame's default key, byte by byte.
inline constexpr std::array<std::uint8_t, 4> clientMaskKey{0x37, 0xfa, 0x21, 0x3d};

// The head alone (up to 14 bytes into `head`; its size returned) of a frame
// (by default a final binary one) of `length` bytes masked with
// clientMaskKey turned by `keyShift` bytes, for payloads masked ahead of
// time: a payload cut from a masked copy at offset s fits the key when
// keyShift == s % 4.
std::size_t clientFrameHead(std::uint64_t length, std::uint8_t* head, std::size_t keyShift = 0,
                            std::uint8_t opcode = 2, bool fin = true);

struct ServerFrame {
    bool fin = false;
    std::uint8_t rsv = 0;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::string payload;
    std::size_t headSize = 0;
};

// The first complete frame in `bytes` and how many bytes it took; nothing
// when `bytes` holds no complete frame.
std::optional<ServerFrame> parseServerFrame(std::string_view bytes, std::size_t& used);

// A valid upgrade request for `path` with the RFC 6455 sample key.
std::string upgradeRequest(std::string_view path, std::string_view extraFields = {});

inline constexpr std::string_view sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view sampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The path of a bridge to 127.0.0.1:`port`.
std::string bridgePath(int port);

// Why the reply head to upgradeRequest() is not a switch to WebSocket
// (its status line), or nothing when it is one.
std::optional<std::string> upgradeRefusal(std::string_view replyHead);

} // namespace skarnveld::testing
