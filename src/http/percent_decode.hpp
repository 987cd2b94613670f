#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skarnveld {

// Decodes %XX escapes (hex digits of either case) as in a URL path segment:
// "+" and every other byte stay as they are. A "%" not followed by two hex
// digits makes the whole text invalid.
std::optional<std::string> percentDecode(std::string_view text);

} // namespace skarnveld
