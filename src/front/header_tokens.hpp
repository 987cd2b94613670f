#pragma once
// Token-list test for header fields such as Connection and Upgrade.

#include <boost/beast/http/fields.hpp>
#include <string_view>

namespace skarnveld {

// Whether one field line, read as a comma-separated list of RFC 7230 tokens,
// holds `token` (ASCII case-insensitive). Reading stops at the first thing
// that is not a token followed by optional white space and a comma.
bool fieldLineHasToken(std::string_view line, std::string_view token);

// fieldLineHasToken over every field line named `name`, in order.
bool headerHasToken(const boost::beast::http::fields& fields, std::string_view name,
                    std::string_view token);

} // namespace skarnveld
