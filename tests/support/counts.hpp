#pragma once
// The operator's counters as the tests read them: their names, and how a
// bridge's end was counted, for the tests that make bridges end one way or
// another.

#include "base/counters.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>

namespace skarnveld::testing {

inline constexpr const char* counterNames[] = {
    "bridgesOpened", "bytesToDestination", "bytesToBrowser", "dialNameNotFound", "dialLookupTimedOut",
    "dialRefused", "dialUnreachable", "dialTimedOut", "dialOwnListener", "dialOther", "refused400",
    "refused403", "refused404", "refused426", "refused431HeadLimit", "refused431HeadBudget", "refusedOther",
    "endBrowserClosed", "endDestinationClosed", "endVanishedPeer", "endStalledGivenUp", "endProtocolError",
    "endOther", "requestsAnswered",
};
static_assert(std::size(counterNames) == counterKinds);
inline const char* nameOf(Counter counter) { return counterNames[static_cast<std::size_t>(counter)]; }

inline constexpr Counter bridgeEndCounters[] = {
    Counter::endBrowserClosed, Counter::endDestinationClosed, Counter::endVanishedPeer,
    Counter::endStalledGivenUp, Counter::endProtocolError,     Counter::endOther,
};

// Whether, since `before`, one bridge end has been counted, under `cause`.
// The end is counted as the bridge's state goes, once its connections are
// closed, which a peer sees before: it is waited for, within a bound.
inline ::testing::AssertionResult endedOnceAs(const Counts& before, Counter cause) {
    auto endsSince = [&before](const Counts& now) {
        std::uint64_t ends = 0;
        for (auto end : bridgeEndCounters) ends += now[end] - before[end];
        return ends;
    };
    for (int i = 0; i < 3000 && endsSince(countsNow()) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now = countsNow();
    std::string seen;
    for (auto end : bridgeEndCounters)
        if (now[end] != before[end])
            seen += std::string(" ") + nameOf(end) + " by " + std::to_string(now[end] - before[end]);
    if (endsSince(now) == 1 && now[cause] - before[cause] == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << nameOf(cause) << " once; counted:"
                                         << (seen.empty() ? " no end" : seen);
}

} // namespace skarnveld::testing
