// libFuzzer target: request paths made into paths below the page folder.
// The input is the decoded request path (with and without a leading "/").

#include "front/static_path.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {
using fuzzcheck::check;
using skarnveld::cleanUrlPath;
using skarnveld::isSafeFolderPath;

// Splits at each slash and keeps empty pieces: the loop also runs with at equal to the size, so
// "/a/" gives "", "a", "" and an empty path gives one empty segment. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> segmentsOf(std::string_view path) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// Strict UTF-8, written out here on its own: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the length; a stray continuation byte such as 0x80
        // matches no pattern, gets 0 and is refused.
        std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4.
        std::uint32_t cp = length == 1 ? b : b & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Indexed by length, the smallest code point that needs that many bytes. C0 AF decodes to
        // 0x2F, below 0x80, so it is refused as overlong.
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Compares only what precedes the first dot or colon, without trailing spaces and in upper case,
// so "nul .txt" becomes "NUL" and matches, while "COM10" does not.
bool namesDevice(std::string_view segment) {
    std::string base = asciiUpper(segment.substr(0, segment.find_first_of(".:")));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (base == name) return true;
    for (const char* stem : {"COM", "LPT"}) {
        // The superscript digits are multi-byte text, which asciiUpper leaves unchanged, so they
        // compare byte for byte.
        for (const char* number : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "\u00B9", "\u00B2", "\u00B3"})
            if (base == std::string(stem) + number) return true;
    }
    return false;
}

void checkCleaned(std::string_view path) {
    std::string cleaned = cleanUrlPath(path);
    check(!cleaned.empty() && cleaned.front() == '/', "cleaned path does not start with /");
    check(cleaned == "/" || cleaned.back() != '/', "cleaned path ends with /");
    if (cleaned != "/") {
        // The leading slash is cut off first, since it would give an empty first segment; "/"
        // alone is left out above for the same reason.
        for (std::string_view segment : segmentsOf(std::string_view(cleaned).substr(1))) {
            check(!segment.empty(), "empty segment left");
            check(segment != "." && segment != "..", "dot segment left");
        }
    }
    check(cleanUrlPath(cleaned) == cleaned, "cleaning twice changes the path");
    // The one extra byte allows for a leading slash that had to be added: "a" becomes "/a".
    check(cleaned.size() <= path.size() + 1, "cleaned path longer than the path");

    // Going up from the root stays at the root.
    check(cleanUrlPath("/../" + std::string(path)) == cleanUrlPath("/" + std::string(path)),
          "a .. at the root went somewhere");
    // A segment added and taken away again changes nothing.
    check(cleanUrlPath(cleaned + "/x/..") == cleaned, "a segment and .. did not cancel");

    // For the root the last segment is "/" itself, the one case where it may hold a slash.
    std::string_view last = skarnveld::lastSegment(cleaned);
    check(!last.empty() && (last == "/" || last.find('/') == std::string_view::npos), "last segment holds /");
    check(std::string_view(cleaned).ends_with(last), "last segment is not at the end");

    // Both rule sets run whatever the host system, as the flag is a parameter.
    for (bool windowsNames : {false, true}) {
        bool safe = isSafeFolderPath(cleaned, windowsNames);
        // The explicit length 3 keeps the NUL byte in the search set; without it the view would
        // end before that byte.
        bool expected = validUtf8(cleaned) && cleaned.find_first_of(std::string_view(":\\\0", 3)) == std::string::npos;
        if (windowsNames) {
            // Devices, and names Windows would open without their
            // trailing dots or spaces.
            for (std::string_view segment : segmentsOf(cleaned))
                expected = expected && !namesDevice(segment) && !segment.ends_with('.') && !segment.ends_with(' ');
        }
        check(safe == expected, "safe-path verdict differs from its definition");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view path(reinterpret_cast<const char*>(data), size);
    checkCleaned(path);
    // Input that already starts with a slash now starts with two, which exercises empty segments.
    checkCleaned("/" + std::string(path));
    return 0;
}
