#include "open_connections.hpp"

#include "buffer_blocks.hpp"
#include "platform/heap_pages.hpp"
#include "platform/splice.hpp"

#include <algorithm>
#include <atomic>

namespace skarnveld {

namespace {
struct Tally {
    std::size_t open = 0;
    std::size_t peak = 0;
};
thread_local Tally tally;

// The whole process's count: a burst spread over many workers leaves each
// too few connections to be worth a walk over the heap, yet the heap (every
// arena, whichever thread walks it) holds what all of them took.
std::atomic<std::size_t> openInProcess{0};
std::atomic<std::size_t> peakInProcess{0};

void raisePeak(std::atomic<std::size_t>& peak, std::size_t open) {
    std::size_t seen = peak.load(std::memory_order_relaxed);
    while (seen < open && !peak.compare_exchange_weak(seen, open, std::memory_order_relaxed)) {
    }
}

// Whether the caller is the one to give memory back for this spell: the
// peak is reset by exactly one thread.
bool claimMemoryReturn(std::size_t open) {
    std::size_t peak = peakInProcess.load(std::memory_order_relaxed);
    while (memoryReturnDue(open, peak)) {
        if (peakInProcess.compare_exchange_weak(peak, open, std::memory_order_relaxed)) return true;
    }
    return false;
}
} // namespace

bool memoryReturnDue(std::size_t open, std::size_t peak) {
    if (open >= peak) return false;
    return open == 0 || (peak >= open + 64 && open <= peak / 4);
}

std::size_t openConnectionsHere() { return tally.open; }

OpenConnection::OpenConnection() {
    ++tally.open;
    tally.peak = std::max(tally.peak, tally.open);
    raisePeak(peakInProcess, openInProcess.fetch_add(1, std::memory_order_relaxed) + 1);
}

OpenConnection::~OpenConnection() {
    if (!counts_) return;
    --tally.open;
    // With nothing open here, nothing of this worker is in transit: its
    // spare pipes go, so an idle server holds only the descriptors it
    // started with, and so does the memory of its spare blocks.
    if (memoryReturnDue(tally.open, tally.peak)) {
        if (tally.open == 0) closeSparePipes();
        discardSpareBufferBlocks();
        tally.peak = tally.open;
    }
    if (claimMemoryReturn(openInProcess.fetch_sub(1, std::memory_order_relaxed) - 1)) returnFreeHeapPages();
}

} // namespace skarnveld
