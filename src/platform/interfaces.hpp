#pragma once
// The machine's interface addresses as the system lists them.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace skarnveld {

struct InterfaceAddress {
    enum class Family { ipv4, ipv6 };
    Family family = Family::ipv4;
    std::array<std::uint8_t, 16> bytes{};  // first 4 used for IPv4
    bool hasNetmask = false;               // an interface network, not a bare address
};

// In the system's order; nothing when the list cannot be had.
std::optional<std::vector<InterfaceAddress>> interfaceAddresses();

} // namespace skarnveld
