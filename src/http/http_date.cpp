/*
 * Converts between time_t and HTTP date text using chrono calendar arithmetic. Formatting splits
 * the time into a day and a clock reading. Parsing tries three layouts in turn, each with a fresh
 * Reader over the whole text and all filling the same Fields, then checks the ranges once for
 * whichever layout matched. Months are counted from 0 in the name table and in Fields, but from 1
 * in chrono.
 */
#include "http/http_date.hpp"

#include <array>
#include <chrono>
#include <cstdio>

namespace skarnveld {

namespace {

// Sunday comes first because httpDate indexes this table with c_encoding, where Sunday is 0. The
// views cover whole literals, so their data() is null-terminated as "%s" requires.
constexpr std::array<std::string_view, 7> shortWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                          "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step either matches and moves on or fails.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // A mismatch leaves the cursor where it was, which lets oneOf and asctime try an alternative
    // at the same place.
    bool literal(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }
    // Exactly `digits` decimal digits.
    bool number(int digits, int& value) {
        // A failure partway leaves the cursor moved and the value partial, so callers give up on
        // the layout instead of retrying.
        value = 0;
        for (int i = 0; i < digits; ++i) {
            if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return false;
            value = value * 10 + (text_[at_++] - '0');
        }
        return true;
    }
    template <std::size_t N>
    bool oneOf(const std::array<std::string_view, N>& names, int& index) {
        // The first match wins, so no name in a table may be the start of a later one.
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    bool atEnd() const { return at_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool readClock(Reader& in, Fields& f) {
    return in.number(2, f.hour) && in.literal(":") && in.number(2, f.minute) && in.literal(":") &&
           in.number(2, f.second);
}

bool imfFixdate(std::string_view text, Fields& f) {
    Reader in(text);
    int weekday = 0;
    return in.oneOf(shortWeekdays, weekday) && in.literal(", ") && in.number(2, f.day) && in.literal(" ") &&
           in.oneOf(monthNames, f.month) && in.literal(" ") && in.number(4, f.year) && in.literal(" ") &&
           readClock(in, f) && in.literal(" GMT") && in.atEnd();
}

bool rfc850(std::string_view text, Fields& f) {
    Reader in(text);
    int weekday = 0;
    if (!(in.oneOf(longWeekdays, weekday) && in.literal(", ") && in.number(2, f.day) && in.literal("-") &&
          in.oneOf(monthNames, f.month) && in.literal("-") && in.number(2, f.year) && in.literal(" ") &&
          readClock(in, f) && in.literal(" GMT") && in.atEnd()))
        return false;
    // 94 becomes 1994 and 69 becomes 2069.
    f.year += f.year >= 70 ? 1900 : 2000;
    return true;
}

bool asctime(std::string_view text, Fields& f) {
    Reader in(text);
    int weekday = 0;
    if (!(in.oneOf(shortWeekdays, weekday) && in.literal(" ") && in.oneOf(monthNames, f.month) &&
          in.literal(" ")))
        return false;
    // The day is two digits or a space and one digit.
    if (!(in.literal(" ") ? in.number(1, f.day) : in.number(2, f.day))) return false;
    return in.literal(" ") && readClock(in, f) && in.literal(" ") && in.number(4, f.year) && in.atEnd();
}

} // namespace

std::string httpDate(std::time_t when) {
    using namespace std::chrono;
    // Civil-from-days arithmetic keeps this free of gmtime's static buffer.
    auto secs = sys_seconds{seconds{when}};
    // floor rounds down for times before 1970 as well, so the clock part is never negative: -1 is
    // day -1 at 23:59:59, "Wed, 31 Dec 1969 23:59:59 GMT".
    auto days = floor<std::chrono::days>(secs);
    year_month_day date{days};
    hh_mm_ss clock{secs - days};
    // A date with a four-digit year takes 29 characters and the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  shortWeekdays[weekday{days}.c_encoding()].data(), static_cast<unsigned>(date.day()),
                  monthNames[static_cast<unsigned>(date.month()) - 1].data(), static_cast<int>(date.year()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    using namespace std::chrono;
    Fields f;
    // Values left by a failed attempt do no harm, because a layout that matches writes all six
    // fields. "Sunday, ..." passes the short weekday table as "Sun" but then fails on ", ", so the
    // RFC 850 layout gets its turn.
    if (!imfFixdate(text, f) && !rfc850(text, f) && !asctime(text, f)) return std::nullopt;
    year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month + 1)},
                        day{static_cast<unsigned>(f.day)}};
    // The readers check only digits and names, so day 00, 30 February and hour 24 are caught here.
    // Without the date check, sys_days would quietly turn 31 April into 1 May. A leap second, 60,
    // is refused too.
    if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
    // The sum is in whole seconds since 1970: one minute past midnight on 1 January 1970 gives 60.
    auto when = sys_days{date} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
    return static_cast<std::time_t>(when.time_since_epoch().count());
}

} // namespace skarnveld
