#pragma once
// The two console streams and the local clock, as the system offers them.

#include <ctime>
#include <string_view>

namespace skarnveld {

// Writes UTF-8 text with as few system writes as the stream allows (one for
// a line). A console shows the characters whatever its code page; a file or
// pipe gets the bytes unchanged. Failures are ignored.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// The broken-down local time of `when`.
std::tm localTime(std::time_t when);

} // namespace skarnveld
