#pragma once
// From a request path to a path below the game page folder.

#include <string>
#include <string_view>

namespace skarnveld {

// Resolves a path that starts with "/": repeated "/" collapse, "." segments
// go, ".." takes the segment before it away and stops at the root. The
// result starts with "/" and ends with one only when it is "/" alone.
std::string cleanUrlPath(std::string_view path);

// The last segment, trailing "/" ignored: "/a/b/" gives "b", "/" gives "/".
std::string_view lastSegment(std::string_view path);

// Whether a cleaned path may be looked up below the folder: valid UTF-8,
// and no segment with a NUL, ":" or "\" (which a file system could read as
// a drive, a stream or another separator), nor, when `windowsNames`, a
// segment that names a device or ends in "." or " " (which Windows drops).
bool isSafeFolderPath(std::string_view cleaned, bool windowsNames);

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (also with a superscript 1, 2 or 3),
// CONIN$ and CONOUT$, in any letter case, also followed by an extension or
// trailing spaces: names that open a device wherever they appear in a path.
bool isWindowsDeviceName(std::string_view segment);

} // namespace skarnveld
