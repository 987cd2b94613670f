#pragma once

#include <ctime>
#include <string>

namespace skarnveld {

// IMF-fixdate, the HTTP date form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t when);

} // namespace skarnveld
