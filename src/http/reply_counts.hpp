#pragma once
// Replies as the operator's counters see them: every reply is a request
// answered, and one with an error status is also a refusal under that
// status.

#include "base/counters.hpp"

#include <optional>

namespace skarnveld {

// The refusal a reply of `status` counts as, none below 400. A 431 counts
// under the head limit, unless `shed`: the head was shed to keep all heads
// within their budget.
std::optional<Counter> refusalCounter(unsigned status, bool shed = false);

// Counts one reply of `status` as it goes out.
void countReply(unsigned status, bool shed = false);

} // namespace skarnveld
