#include "http/percent_encode.hpp"

#include "base/ascii.hpp"
#include "base/hex.hpp"

namespace skarnveld {

namespace {

bool staysInPath(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

} // namespace

std::string percentEncodePath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (staysInPath(c)) {
            out += c;
        } else {
            out += '%';
            appendHex(out, static_cast<unsigned char>(c), 2, HexLetters::upper);
        }
    }
    return out;
}

} // namespace skarnveld
