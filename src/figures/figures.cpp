#include "figures/figures.hpp"

#include <array>

namespace skarnveld {

namespace {

constexpr std::array<CounterName, counterKinds> names{{
    {Counter::bridgesOpened, "bridges_total", "bridges_total", ""},
    {Counter::bytesToDestination, "bytes_to_destination", "relayed_bytes_total", R"(direction="to_destination")"},
    {Counter::bytesToBrowser, "bytes_to_browser", "relayed_bytes_total", R"(direction="to_browser")"},
    {Counter::dialNameNotFound, "dial_failed_name_not_found", "dial_failures_total", R"(kind="name_not_found")"},
    {Counter::dialLookupTimedOut, "dial_failed_lookup_timeout", "dial_failures_total", R"(kind="lookup_timeout")"},
    {Counter::dialRefused, "dial_failed_refused", "dial_failures_total", R"(kind="refused")"},
    {Counter::dialUnreachable, "dial_failed_unreachable", "dial_failures_total", R"(kind="unreachable")"},
    {Counter::dialTimedOut, "dial_failed_timeout", "dial_failures_total", R"(kind="timeout")"},
    {Counter::dialOwnListener, "dial_failed_own_listener", "dial_failures_total", R"(kind="own_listener")"},
    {Counter::dialOther, "dial_failed_other", "dial_failures_total", R"(kind="other")"},
    {Counter::refused400, "refused_400", "refused_requests_total", R"(status="400")"},
    {Counter::refused403, "refused_403", "refused_requests_total", R"(status="403")"},
    {Counter::refused404, "refused_404", "refused_requests_total", R"(status="404")"},
    {Counter::refused426, "refused_426", "refused_requests_total", R"(status="426")"},
    {Counter::refused431HeadLimit, "refused_431_head_limit", "refused_requests_total",
     R"(status="431",cause="head_limit")"},
    {Counter::refused431HeadBudget, "refused_431_head_budget", "refused_requests_total",
     R"(status="431",cause="head_budget")"},
    {Counter::refusedOther, "refused_other", "refused_requests_total", R"(status="other")"},
    {Counter::endBrowserClosed, "ended_browser_closed", "bridge_ends_total", R"(cause="browser_closed")"},
    {Counter::endDestinationClosed, "ended_destination_closed", "bridge_ends_total", R"(cause="destination_closed")"},
    {Counter::endVanishedPeer, "ended_vanished_peer", "bridge_ends_total", R"(cause="vanished_peer")"},
    {Counter::endStalledGivenUp, "ended_stalled", "bridge_ends_total", R"(cause="stalled")"},
    {Counter::endProtocolError, "ended_protocol_error", "bridge_ends_total", R"(cause="protocol_error")"},
    {Counter::endOther, "ended_other", "bridge_ends_total", R"(cause="other")"},
    {Counter::requestsAnswered, "requests_answered", "http_requests_total", ""},
}};

// A counter added without a name here would go unreported.
constexpr bool inCountersOrder() {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (static_cast<std::size_t>(names[i].counter) != i) return false;
    return true;
}
static_assert(inCountersOrder(), "every counter needs its names, in the counters' order");

} // namespace

Figures figuresNow(const HeadBytesHeld& headBytesHeld) {
    Figures figures;
    figures.counts = countsNow();
    figures.bridges = bridgesOpen();
    figures.headBytesHeld = headBytesHeld ? headBytesHeld() : 0;
    figures.process = processFigures();
    return figures;
}

std::span<const CounterName> counterNames() { return names; }

std::uint64_t dialFailures(const Counts& counts) {
    std::uint64_t sum = 0;
    for (auto kind : {Counter::dialNameNotFound, Counter::dialLookupTimedOut, Counter::dialRefused,
                      Counter::dialUnreachable, Counter::dialTimedOut, Counter::dialOwnListener, Counter::dialOther})
        sum += counts[kind];
    return sum;
}

} // namespace skarnveld
