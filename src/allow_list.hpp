#pragma once
// The destination allow list given with -allow.

#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

struct AllowList {
    std::vector<std::string> entries;  // trimmed, none empty, in the order given
    std::string description;           // "any host" or "allow a,b"
};

AllowList parseAllowList(std::string_view text);

} // namespace skarnveld
