#include "platform/path_text.hpp"

#include "platform/wide_text_windows.hpp"

namespace skarnveld {
namespace fs = std::filesystem;

// The C++ library's own conversions throw on text they cannot convert: a
// Windows name may hold a lone surrogate, which no UTF-8 can carry. Here
// such a character becomes U+FFFD instead, so a strange folder name shows
// oddly in a message but never ends the program.

std::string pathText(const fs::path& path) {
    const std::wstring& wide = path.native();
    return utf8FromWide(wide.data(), static_cast<int>(wide.size()));
}

fs::path pathFromText(std::string_view text) {
    return fs::path(wideFromUtf8(text));
}

} // namespace skarnveld
