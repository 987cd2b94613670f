#pragma once
// The destination named in a bridge path, "/to/<host>:<port>", and the allow
// list match.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace skarnveld {

struct Destination {
    std::string host;  // 1..253 bytes of [A-Za-z0-9.-], case as written
    std::uint16_t port = 0;  // 1..65535
};

// `path` is the request path after the server's percent-decoding.
std::optional<Destination> destFromPath(std::string_view path);

// An empty list allows every host; otherwise some entry must equal the host
// under Unicode simple case folding.
bool hostAllowed(std::span<const std::string> allowList, std::string_view host);

} // namespace skarnveld
