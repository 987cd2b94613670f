#pragma once
// Building client frames and reading server frames byte by byte, for tests
// that check what goes over the wire.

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

} // namespace skarnveld::testing
