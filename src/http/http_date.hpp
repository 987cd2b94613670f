#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace skarnveld {

// IMF-fixdate, the HTTP date form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t when);

// Reads the three date forms HTTP recipients must accept: IMF-fixdate,
// the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT", two-digit
// years 70-99 read as 19xx, the rest as 20xx) and asctime ("Sun Nov  6
// 08:49:37 1994"). The weekday must be a weekday name but is not checked
// against the date. Nothing for anything else.
std::optional<std::time_t> parseHttpDate(std::string_view text);

} // namespace skarnveld
