#include "figures/service_status.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace skarnveld {
namespace {

TEST(ServiceStatus, CountsBridgesAndEveryKindOfFailedDial) {
    const std::vector<Counter> everyDialKind = {Counter::dialNameNotFound, Counter::dialLookupTimedOut,
                                                Counter::dialRefused,      Counter::dialUnreachable,
                                                Counter::dialTimedOut,     Counter::dialOwnListener,
                                                Counter::dialOther};
    struct Case {
        std::uint64_t open;
        std::uint64_t total;
        std::vector<Counter> dialFailures;  // one count each
        std::vector<Counter> others;        // counted too, but no dial failure
        const char* text;
    } cases[] = {
        {0, 0, {}, {}, "STATUS=0 bridges open, 0 since start, 0 dial failures"},
        {1, 1, {Counter::dialRefused}, {}, "STATUS=1 bridge open, 1 since start, 1 dial failure"},
        {3, 10, {Counter::dialNameNotFound, Counter::dialOther}, {}, "STATUS=3 bridges open, 10 since start, 2 dial failures"},
        {0, 12, everyDialKind, {}, "STATUS=0 bridges open, 12 since start, 7 dial failures"},
        {2, 2, {}, {Counter::refused404, Counter::endStalledGivenUp, Counter::requestsAnswered},
         "STATUS=2 bridges open, 2 since start, 0 dial failures"},
    };
    for (const auto& c : cases) {
        Figures figures;
        figures.bridges = {c.open, c.open};
        figures.counts.values[static_cast<std::size_t>(Counter::bridgesOpened)] = c.total;
        for (auto kind : c.dialFailures) figures.counts.values[static_cast<std::size_t>(kind)] += 1;
        for (auto kind : c.others) figures.counts.values[static_cast<std::size_t>(kind)] += 5;
        EXPECT_EQ(serviceStatus(figures), c.text);
    }
}

} // namespace
} // namespace skarnveld
