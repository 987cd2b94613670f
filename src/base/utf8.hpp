#pragma once
// Strict UTF-8 decoding, shared by everything that reads text as UTF-8.

#include <cstddef>
#include <string_view>

namespace skarnveld {

// One step through UTF-8 text. A byte that does not start a well-formed
// sequence (truncated, overlong, surrogate, above U+10FFFF, a stray
// continuation byte) is a unit of its own: length 1, `valid` false.
struct Utf8Unit {
    char32_t codePoint = 0;
    std::size_t length = 1;
    bool valid = false;
};

// Decodes the character starting at `text[at]`; `at` must be below
// text.size().
Utf8Unit decodeUtf8(std::string_view text, std::size_t at);

// True when every byte of `text` belongs to a well-formed character.
bool isValidUtf8(std::string_view text);

// `text` without leading and trailing Unicode White_Space characters
// (read as UTF-8; invalid bytes are not white space).
std::string_view trimUnicodeSpace(std::string_view text);

} // namespace skarnveld
