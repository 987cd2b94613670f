#pragma once
// SHA-1, needed only for the handshake's accept value; not used for security.

#include <array>
#include <cstdint>
#include <string_view>

namespace skarnveld {

std::array<std::uint8_t, 20> sha1(std::string_view data);

} // namespace skarnveld
