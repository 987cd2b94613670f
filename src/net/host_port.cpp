/*
 * Builds and takes apart address texts. Splitting looks for the last colon first, then checks that
 * the host before it is either wholly bracketed or free of colons and brackets. Whatever follows
 * that colon becomes the port, unchecked and possibly empty. A failure leaves the value empty and
 * gives the reason as text.
 */
#include "net/host_port.hpp"

namespace skarnveld {

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    // The three extra bytes are the two brackets and the colon.
    out.reserve(host.size() + port.size() + 3);
    if (host.find(':') != std::string_view::npos) {
        out += '[';
        out += host;
        out += "]:";
    } else {
        out += host;
        out += ':';
    }
    out += port;
    return out;
}

SplitResult splitHostPort(std::string_view address) {
    auto lastColon = address.rfind(':');
    if (lastColon == std::string_view::npos) return {std::nullopt, "missing port in address"};
    std::string_view host;
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos) return {std::nullopt, "missing ']' in address"};
        // In "[::1]:80" the bracket closes at index 4 and the last colon is at 5, so the port
        // follows directly. In "[::1]" the last colon is at 2, inside the brackets.
        if (close + 1 != lastColon) {
            // "[h]" followed by anything but exactly ":port"
            if (close + 1 == address.size()) return {std::nullopt, "missing port in address"};
            // Reached by a text such as "[h]:1:2".
            if (address[close + 1] == ':') return {std::nullopt, "too many colons in address"};
            return {std::nullopt, "missing port in address"};
        }
        host = address.substr(1, close - 1);
        if (host.find_first_of("[]") != std::string_view::npos)
            return {std::nullopt, "unexpected '[' in address"};
    } else {
        host = address.substr(0, lastColon);
        if (host.find(':') != std::string_view::npos) return {std::nullopt, "too many colons in address"};
        if (host.find_first_of("[]") != std::string_view::npos)
            return {std::nullopt, "unexpected '[' or ']' in address"};
    }
    return {HostPort{std::string(host), std::string(address.substr(lastColon + 1))}, {}};
}

} // namespace skarnveld
