#pragma once
// The destination allow list given with -allow: read once at start-up, then
// matched against each bridge's host.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

struct AllowList {
    std::vector<std::string> entries;  // trimmed, none empty, in the order given
    std::string description;           // "any host" or "allow a,b"
};

AllowList parseAllowList(std::string_view text);

// An empty list allows every host; otherwise some entry must equal the host
// under Unicode simple case folding.
bool hostAllowed(std::span<const std::string> allowList, std::string_view host);

} // namespace skarnveld
