#pragma once
// The addresses shown after "reachable at:" in the first start-up line.

#include "platform/interfaces.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

// For a wildcard listen host ("0.0.0.0", "::" or empty): the IPv4 addresses
// of the machine's interface networks, dotted, sorted as text. Otherwise, or
// when there are none, the listen host alone.
std::vector<std::string> localIPv4s(std::string_view listenHost);

// The same over a given interface list, for tests.
std::vector<std::string> localIPv4sFrom(std::string_view listenHost,
                                        const std::optional<std::vector<InterfaceAddress>>& interfaces);

} // namespace skarnveld
