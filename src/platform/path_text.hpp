#pragma once
// File-system paths as UTF-8 text and back.

#include <filesystem>
#include <string>
#include <string_view>

namespace skarnveld {

// UTF-8 text of a path, for messages. Neither function throws: on Windows
// a name UTF-8 cannot carry (a lone surrogate) gets U+FFFD in its place.
std::string pathText(const std::filesystem::path& path);
// A path from UTF-8 text.
std::filesystem::path pathFromText(std::string_view text);

} // namespace skarnveld
