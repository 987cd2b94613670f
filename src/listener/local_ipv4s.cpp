/*
 * Turns a listen host into the addresses to show for it. A wildcard host is expanded over the
 * machine's interface list, each entry reduced to its IPv4 form; other hosts come back as given,
 * without an interface lookup. The result is never an empty list.
 */
#include "listener/local_ipv4s.hpp"

#include <algorithm>
#include <cstdio>

namespace skarnveld {
namespace {

bool isWildcardText(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// The IPv4 form of an address: itself, or the last four bytes of an
// IPv4-mapped IPv6 address.
std::optional<std::array<std::uint8_t, 4>> ipv4Form(const InterfaceAddress& address) {
    const auto& b = address.bytes;
    if (address.family == InterfaceAddress::Family::ipv4) return std::array{b[0], b[1], b[2], b[3]};
    bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                  b[10] == 0xff && b[11] == 0xff;
    if (!mapped) return std::nullopt;
    return std::array{b[12], b[13], b[14], b[15]};
}

} // namespace

std::vector<std::string> localIPv4sFrom(std::string_view listenHost,
                                        const std::optional<std::vector<InterfaceAddress>>& interfaces) {
    std::vector<std::string> out;
    if (isWildcardText(listenHost) && interfaces) {
        for (const auto& entry : *interfaces) {
            if (!entry.hasNetmask) continue;
            auto v4 = ipv4Form(entry);
            if (!v4) continue;
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
            out.emplace_back(text);
        }
        std::sort(out.begin(), out.end());
    }
    // Also reached when the list is missing or no entry passed; an empty host then gives one empty
    // string.
    if (out.empty()) out.emplace_back(listenHost);
    return out;
}

std::vector<std::string> localIPv4s(std::string_view listenHost) {
    if (!isWildcardText(listenHost)) return {std::string(listenHost)};
    return localIPv4sFrom(listenHost, interfaceAddresses());
}

} // namespace skarnveld
