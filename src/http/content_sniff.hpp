#pragma once
// Content type from content, for files whose name says nothing.

#include <cstddef>
#include <string_view>

namespace skarnveld {

// How many leading bytes the sniffing looks at.
inline constexpr std::size_t sniffLength = 512;

// The WHATWG sniffing rules for unknown content, in their order: HTML tags,
// XML, PDF, PostScript, Unicode byte order marks, images, audio and video,
// fonts, archives, WebAssembly; then text ("text/plain; charset=utf-8")
// unless a binary control byte occurs ("application/octet-stream"). Only the
// first sniffLength bytes count.
std::string_view sniffContentType(std::string_view content);

} // namespace skarnveld
