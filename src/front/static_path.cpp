#include "front/static_path.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <vector>

namespace skarnveld {

std::string cleanUrlPath(std::string_view path) {
    // The segments are views into `path` and serve as a stack: "/a/./b/../c//" pushes a and b,
    // pops b, pushes c and gives "/a/c".
    std::vector<std::string_view> segments;
    std::size_t at = 0;
    while (at <= path.size()) {
        auto slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view segment = path.substr(at, slash - at);
        if (segment == "..") {
            // With nothing left to pop, ".." is ignored, so "/../x" gives "/x" and cannot climb
            // above the root.
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        at = slash + 1;
    }
    std::string out;
    for (auto segment : segments) {
        out += '/';
        out += segment;
    }
    return out.empty() ? "/" : out;
}

std::string_view lastSegment(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return "/";
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isWindowsDeviceName(std::string_view segment) {
    // What follows a "." or ":" does not matter, nor do trailing spaces.
    std::string_view base = segment.substr(0, segment.find_first_of(".:"));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);

    for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (equalsIgnoringAsciiCase(base, name)) return true;
    }
    if (base.size() < 4 || !(equalsIgnoringAsciiCase(base.substr(0, 3), "COM") || equalsIgnoringAsciiCase(base.substr(0, 3), "LPT")))
        return false;
    std::string_view number = base.substr(3);
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\u00B9" ||
           number == "\u00B2" || number == "\u00B3";
}

bool isSafeFolderPath(std::string_view cleaned, bool windowsNames) {
    if (!isValidUtf8(cleaned)) return false;
    std::size_t at = 0;
    while (at < cleaned.size()) {
        auto slash = cleaned.find('/', at);
        if (slash == std::string_view::npos) slash = cleaned.size();
        std::string_view segment = cleaned.substr(at, slash - at);
        // The explicit length 3 keeps the NUL in the set; a plain literal would end before it. The
        // empty segment before the leading "/" passes these checks.
        if (segment.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
        // Windows drops a name's trailing dots and spaces when it opens it:
        // "/index.html." would reach index.html under another name (and
        // another type), so such a name has no safe meaning there.
        if (windowsNames && (isWindowsDeviceName(segment) || segment.ends_with('.') || segment.ends_with(' ')))
            return false;
        at = slash + 1;
    }
    return true;
}

} // namespace skarnveld
