/*
 * Copies path bytes to and from text unconverted, as POSIX paths are plain bytes.
 */
#include "platform/path_text.hpp"

namespace skarnveld {
namespace fs = std::filesystem;

std::string pathText(const fs::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path pathFromText(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

} // namespace skarnveld
