#include "front/destination.hpp"

#include "base/ascii.hpp"
#include "http/percent_decode.hpp"

namespace skarnveld {

namespace {

constexpr std::string_view pathPrefix = "/to/";
constexpr std::size_t maxHostLength = 253;
constexpr std::uint32_t maxPort = 65535;

bool isHostByte(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '.' ||
           c == '-';
}

// Signed decimal with any number of leading zeros; the value is clamped while
// reading so that a long digit run cannot overflow into the valid range.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (!isAsciiDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > maxPort) {
            value = maxPort + 1;
        }
    }
    if (negative || value < 1 || value > maxPort) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Bytes of 0x80 and above never pass, so the host needs no UTF-8 walk: any
// multi-byte or invalid sequence fails at its first byte.
bool validHost(std::string_view host) {
    if (host.empty() || host.size() > maxHostLength) {
        return false;
    }
    for (char c : host) {
        if (!isHostByte(c)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<Destination> destFromPath(std::string_view path) {
    if (!path.starts_with(pathPrefix)) {
        return std::nullopt;
    }
    // The server has decoded the path once already; the destination is
    // decoded a second time, so "%253A" in the target ends up as ":".
    std::optional<std::string> rest = percentDecode(path.substr(pathPrefix.size()));
    if (!rest || rest->empty()) {
        return std::nullopt;
    }
    std::size_t colon = rest->rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest->size()) {
        return std::nullopt;
    }
    std::string_view host = std::string_view(*rest).substr(0, colon);
    std::optional<std::uint16_t> port = parsePort(std::string_view(*rest).substr(colon + 1));
    if (!port || !validHost(host)) {
        return std::nullopt;
    }
    return Destination{std::string(host), *port};
}

} // namespace skarnveld
