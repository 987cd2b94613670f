#pragma once

#include <string>
#include <string_view>

namespace skarnveld {

// Escapes text for use as a URL path: ASCII letters and digits and
// - _ . ~ $ & + , / : ; = @ stay, every other byte becomes "%XX" with
// upper-case hex digits.
std::string percentEncodePath(std::string_view text);

} // namespace skarnveld
