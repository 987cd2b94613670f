/*
 * Escapes text for a URL path byte by byte, so a multi-byte UTF-8 character becomes several
 * escapes.
 */
#include "http/percent_encode.hpp"

namespace skarnveld {

namespace {

bool staysInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

std::string percentEncodePath(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, so the shift below gives 0 to 15: 0xC3 picks hex[12] and hex[3], written
        // "%C3".
        auto c = static_cast<unsigned char>(ch);
        if (staysInPath(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

} // namespace skarnveld
