#include "support/processors.hpp"

#include <algorithm>

namespace skarnveld::testing {

std::string ProcessorSplit::describe() const {
    return "program on " + std::to_string(program) + ", peers on " + std::to_string(CPU_COUNT(&peers)) + " others";
}

std::optional<ProcessorSplit> splitProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return std::nullopt;
    ProcessorSplit split;
    split.peers = allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            split.program = cpu;
            CPU_CLR(cpu, &split.peers);
            break;
        }
    }
    return split;
}

RunningAsPeers::RunningAsPeers(const ProcessorSplit& split) {
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    moved_ = ::sched_setaffinity(0, sizeof split.peers, &split.peers) == 0;
}

RunningAsPeers::~RunningAsPeers() {
    if (moved_) ::sched_setaffinity(0, sizeof before_, &before_);
}

std::size_t processorsOfThisThread() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed)));
}

} // namespace skarnveld::testing
