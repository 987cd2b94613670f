#pragma once
// What the program has done since it started, counted for the operator:
// bridges, bytes, dial failures, refusals, how bridges ended.
//
// Each thread counts in a block of its own (one cache line apart from every
// other), written by that thread alone, so counting on the data path is a
// plain load and store: no lock, no shared line. Reading sums the blocks of
// every thread. A thread that ends leaves its block, counts and all, to the
// next thread that starts counting, so the blocks never outnumber the
// threads alive at once and no count is lost.

#include <array>
#include <cstddef>
#include <cstdint>

namespace skarnveld {

enum class Counter : std::uint8_t {
    bridgesOpened,  // relays started, both connections up
    bytesToDestination,
    bytesToBrowser,

    // A dial that failed, by why.
    dialNameNotFound,
    dialLookupTimedOut,
    dialRefused,
    dialUnreachable,
    dialTimedOut,
    dialOwnListener,  // the destination was this program's own listener
    dialOther,

    // A request answered with an error status, by the status.
    refused400,
    refused403,
    refused404,
    refused426,
    refused431HeadLimit,   // the head was larger than one head may be
    refused431HeadBudget,  // shed to keep all heads within their budget
    refusedOther,

    // How a bridge ended: the first cause seen.
    endBrowserClosed,
    endDestinationClosed,
    endVanishedPeer,    // a peer stopped answering (keep-alive, unacknowledged bytes)
    endStalledGivenUp,  // a side stopped taking bytes after the other had ended
    endProtocolError,   // the browser broke the WebSocket protocol
    endOther,

    requestsAnswered,  // HTTP requests answered, whatever the status (an upgrade's 101 and OPTIONS * too)

    kinds  // how many there are; not a counter
};

inline constexpr std::size_t counterKinds = static_cast<std::size_t>(Counter::kinds);

// Adds `by` to `what`, on the calling thread's block.
void countUp(Counter what, std::uint64_t by = 1);

// Every counter, summed over all threads' blocks. Counts made on another
// thread just before may be missing; none is ever counted twice.
struct Counts {
    std::array<std::uint64_t, counterKinds> values{};
    std::uint64_t operator[](Counter what) const { return values[static_cast<std::size_t>(what)]; }
};
Counts countsNow();

// Bridges open at this moment and the most open at once since start. These
// two are shared by every thread: they change once per bridge, never per
// message.
struct BridgesOpen {
    std::uint64_t now = 0;
    std::uint64_t peak = 0;
};
BridgesOpen bridgesOpen();

// Counts one bridge as open for as long as it lives.
class OpenBridge {
public:
    OpenBridge();
    ~OpenBridge();
    OpenBridge(const OpenBridge&) = delete;
    OpenBridge& operator=(const OpenBridge&) = delete;
};

} // namespace skarnveld
