#include "http/http_date.hpp"

#include <chrono>
#include <cstdio>

namespace skarnveld {

std::string httpDate(std::time_t when) {
    using namespace std::chrono;
    // Civil-from-days arithmetic keeps this free of gmtime's static buffer.
    auto secs = sys_seconds{seconds{when}};
    auto days = floor<std::chrono::days>(secs);
    year_month_day date{days};
    hh_mm_ss clock{secs - days};
    static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  weekdays[weekday{days}.c_encoding()], static_cast<unsigned>(date.day()),
                  months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

} // namespace skarnveld
