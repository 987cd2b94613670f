#pragma once
// The program's log as the tests compare it: standard error split into
// lines, each line's time stamp ("2024/05/17 14:03:27 ") checked and cut off.

#include <string>
#include <string_view>
#include <vector>

namespace skarnveld::testing {

// The messages of the lines of `log`, time stamps removed. Each stamp must
// be the local time while this test process ran; a line without a valid
// stamp fails the calling test and stands whole, marked "(no time stamp) ",
// and so does an unfinished last line, marked "(unfinished) ".
std::vector<std::string> logMessages(std::string_view log);

// The same for the lines after the last start-up line ("... up — ctrl-c
// to stop ..."); a log without one fails the calling test.
std::vector<std::string> messagesAfterStartUp(std::string_view log);

} // namespace skarnveld::testing
