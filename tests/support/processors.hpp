#pragma once
// The program alone on one processor and its peers on the others, for the
// tests and tools whose peers must never be the slower side. Linux only.

#include <cstddef>
#include <optional>
#include <sched.h>
#include <string>

namespace skarnveld::testing {

struct ProcessorSplit {
    int program = 0;    // the first processor this process may use
    cpu_set_t peers{};  // the others it may use
    // "program on 0, peers on 13 others"
    std::string describe() const;
};

// Nothing when this process may use one processor only.
std::optional<ProcessorSplit> splitProcessors();

// While one lives, the calling thread, and the threads it starts meanwhile,
// run on the split's peer processors; afterwards the thread runs where it
// did before.
class RunningAsPeers {
public:
    explicit RunningAsPeers(const ProcessorSplit& split);
    ~RunningAsPeers();
    RunningAsPeers(const RunningAsPeers&) = delete;
    RunningAsPeers& operator=(const RunningAsPeers&) = delete;

    // False when the system refused: the thread runs where it did.
    bool moved() const { return moved_; }

private:
    cpu_set_t before_{};
    bool moved_ = false;
};

// The processors the calling thread may run on; at least 1.
std::size_t processorsOfThisThread();

} // namespace skarnveld::testing
