#pragma once
// The operator's figures at one moment: the program's counters, the
// bridges open, the bytes held by unfinished request heads, and what the
// system says of the process. Taken on the figures' own thread; the three
// renderings (status_line, service_status, prometheus_text) are pure
// functions of it.

#include "base/counters.hpp"
#include "platform/process_figures.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace skarnveld {

struct Figures {
    Counts counts;
    BridgesOpen bridges;
    std::uint64_t headBytesHeld = 0;
    ProcessFigures process;
};

// Reads what the request heads hold; passed in, so that the figures need
// nothing of the HTTP server but this.
using HeadBytesHeld = std::function<std::uint64_t()>;

Figures figuresNow(const HeadBytesHeld& headBytesHeld);

// What each counter is called where the figures are shown: its key in the
// status line, its family and labels in the Prometheus text.
struct CounterName {
    Counter counter;
    std::string_view statusKey;
    std::string_view family;  // without the "skarnveld_" prefix
    std::string_view labels;  // besides the port; may be empty
};

// One per counter, in the counters' order.
std::span<const CounterName> counterNames();

// The failed dials of every kind.
std::uint64_t dialFailures(const Counts& counts);

} // namespace skarnveld
