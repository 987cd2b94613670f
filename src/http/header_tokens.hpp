#pragma once
// Token lists in header fields such as Connection and Upgrade.

#include "http/request_head.hpp"

#include <string_view>
#include <vector>

namespace skarnveld {

// One field line read as a comma-separated list of RFC 7230 tokens, up to
// the first thing that is not a token followed by optional white space and a
// comma: an empty element, a ";" parameter, a quoted string. A token
// followed by such a thing does not count.
struct FieldLineTokens {
    std::vector<std::string_view> tokens;  // views into the line
    bool readToEnd = false;                // nothing stopped the reading early
};
FieldLineTokens readFieldLineTokens(std::string_view line);

// Whether one field line holds `token` (ASCII case-insensitive), read as above.
bool fieldLineHasToken(std::string_view line, std::string_view token);

// fieldLineHasToken over every field line named `name`, in order.
bool headerHasToken(const RequestHead& header, std::string_view name, std::string_view token);

// Whether the connection stays open after the reply to this request: HTTP/1.1
// unless a Connection line holds "close"; HTTP/1.0 only when one holds
// "keep-alive". A Connection line that cannot be read to its end closes the
// connection after the reply, since what the client meant by it is unknown.
bool keepsConnectionOpen(const RequestHead& header);

} // namespace skarnveld
