#include "figures/status_line.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace skarnveld {
namespace {

// Every figure a value of its own, so that a key given another's value shows.
Figures distinctFigures() {
    Figures figures;
    for (std::size_t i = 0; i < counterKinds; ++i) figures.counts.values[i] = 1000 + i;
    figures.bridges = {1, 2};
    figures.headBytesHeld = 3;
    figures.process = {4, 5, 6};
    return figures;
}

TEST(StatusLine, HasEveryFigureInTheFixedOrderAsPlainDecimals) {
    const auto most = std::numeric_limits<std::uint64_t>::max();
    Figures largest = distinctFigures();
    largest.counts.values[1] = most;
    largest.process.residentBytes = most;
    struct Case {
        const char* what;
        Figures figures;
        const char* line;
    } cases[] = {
        {"nothing yet, no descriptor limit", Figures{},
         "status: bridges_open=0 bridges_peak=0 bridges_total=0 bytes_to_destination=0 bytes_to_browser=0 "
         "dial_failed_name_not_found=0 dial_failed_lookup_timeout=0 dial_failed_refused=0 "
         "dial_failed_unreachable=0 dial_failed_timeout=0 dial_failed_own_listener=0 dial_failed_other=0 "
         "refused_400=0 refused_403=0 refused_404=0 refused_426=0 refused_431_head_limit=0 "
         "refused_431_head_budget=0 refused_other=0 ended_browser_closed=0 ended_destination_closed=0 "
         "ended_vanished_peer=0 ended_stalled=0 ended_protocol_error=0 ended_other=0 requests_answered=0 "
         "head_bytes_held=0 resident_bytes=0 descriptors_open=0 descriptors_limit=0"},
        {"each figure its own value", distinctFigures(),
         "status: bridges_open=1 bridges_peak=2 bridges_total=1000 bytes_to_destination=1001 bytes_to_browser=1002 "
         "dial_failed_name_not_found=1003 dial_failed_lookup_timeout=1004 dial_failed_refused=1005 "
         "dial_failed_unreachable=1006 dial_failed_timeout=1007 dial_failed_own_listener=1008 "
         "dial_failed_other=1009 refused_400=1010 refused_403=1011 refused_404=1012 refused_426=1013 "
         "refused_431_head_limit=1014 refused_431_head_budget=1015 refused_other=1016 ended_browser_closed=1017 "
         "ended_destination_closed=1018 ended_vanished_peer=1019 ended_stalled=1020 ended_protocol_error=1021 "
         "ended_other=1022 requests_answered=1023 head_bytes_held=3 resident_bytes=4 descriptors_open=5 "
         "descriptors_limit=6"},
        {"the largest counts, without separators", largest,
         "status: bridges_open=1 bridges_peak=2 bridges_total=1000 bytes_to_destination=18446744073709551615 "
         "bytes_to_browser=1002 dial_failed_name_not_found=1003 dial_failed_lookup_timeout=1004 "
         "dial_failed_refused=1005 dial_failed_unreachable=1006 dial_failed_timeout=1007 "
         "dial_failed_own_listener=1008 dial_failed_other=1009 refused_400=1010 refused_403=1011 "
         "refused_404=1012 refused_426=1013 refused_431_head_limit=1014 refused_431_head_budget=1015 "
         "refused_other=1016 ended_browser_closed=1017 ended_destination_closed=1018 ended_vanished_peer=1019 "
         "ended_stalled=1020 ended_protocol_error=1021 ended_other=1022 requests_answered=1023 "
         "head_bytes_held=3 resident_bytes=18446744073709551615 descriptors_open=5 descriptors_limit=6"},
    };
    for (const auto& c : cases) EXPECT_EQ(statusLine(c.figures), c.line) << c.what;
}

} // namespace
} // namespace skarnveld
