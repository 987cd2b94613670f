#pragma once
// Base64 with the standard alphabet and "=" padding, as the handshake uses it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

std::string base64Encode(std::span<const std::uint8_t> bytes);

// Accepts only what base64Encode could have produced: the standard alphabet,
// a length that is a multiple of 4, at most two "=" and only at the end, no
// white space, and zero bits in whatever the last character leaves unused.
// "" decodes to no bytes.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

} // namespace skarnveld
