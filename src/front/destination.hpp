#pragma once
// The destination named in a bridge path, "/to/<host>:<port>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skarnveld {

struct Destination {
    std::string host;  // 1..253 bytes of [A-Za-z0-9.-], case as written
    std::uint16_t port = 0;  // 1..65535
};

// `path` is the request path after the server's percent-decoding.
std::optional<Destination> destFromPath(std::string_view path);

} // namespace skarnveld
