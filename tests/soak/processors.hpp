#pragma once
// Where a scenario that needs peers faster than the program runs: the
// program alone on the first processor this process may use, this process
// (every peer of every bridge) on the others.

#include <optional>
#include <sched.h>
#include <string>

namespace skarnveld::soak {

struct ProcessorSplit {
    int program = 0;
    cpu_set_t peers{};
    // "program on 0, peers on 13 others"
    std::string describe() const;
};

// Nothing when this process may use one processor only.
std::optional<ProcessorSplit> splitProcessors();

// The calling thread, and the threads it starts from now on, run on the
// split's peer processors; false when the system refused.
bool runAsPeers(const ProcessorSplit& split);

} // namespace skarnveld::soak
