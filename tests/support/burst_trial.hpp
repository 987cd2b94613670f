#pragma once
// One bridge under traffic in both directions at once, through the running
// program: the browser sends one large message in one burst and then ends,
// while its destination floods it and the browser reads all that comes.
// Used by the program tests and by the benchmark that counts stalls.

#include <chrono>
#include <cstddef>
#include <string>

namespace skarnveld::testing {

struct BurstOutcome {
    bool bridged = false;       // the upgrade was answered with 101
    bool ended = false;         // the destination saw its connection end
    std::size_t arrived = 0;    // bytes of the message that reached it
    bool intact = false;        // they were the whole message, unchanged
    bool delivered() const { return bridged && ended && intact; }
    std::string describe(std::size_t messageSize) const;
};

// Opens a bridge through the program on `port` of 127.0.0.1 to a flooding
// destination of its own, sends `message` as one masked frame, then a close
// frame (`withCloseFrame`) or the end of its connection, and waits up to
// `limit` for the destination to see the end.
BurstOutcome burstWhileFlooded(int port, const std::string& message, bool withCloseFrame,
                               std::chrono::milliseconds limit);

} // namespace skarnveld::testing
