#include "http/reply_counts.hpp"

namespace skarnveld {

std::optional<Counter> refusalCounter(unsigned status, bool shed) {
    switch (status) {
    case 400:
        return Counter::refused400;
    case 403:
        return Counter::refused403;
    case 404:
        return Counter::refused404;
    case 426:
        return Counter::refused426;
    case 431:
        return shed ? Counter::refused431HeadBudget : Counter::refused431HeadLimit;
    default:
        if (status >= 400) return Counter::refusedOther;
        return std::nullopt;
    }
}

void countReply(unsigned status, bool shed) {
    countUp(Counter::requestsAnswered);
    if (auto refusal = refusalCounter(status, shed)) countUp(*refusal);
}

} // namespace skarnveld
