#include "memory/open_connections.hpp"

#include "memory/buffer_blocks.hpp"
#include "platform/heap_pages.hpp"
#include "platform/splice.hpp"

#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <memory>

namespace skarnveld {
namespace asio = boost::asio;

namespace {
struct Tally {
    std::size_t open = 0;
    std::size_t peak = 0;
    asio::io_context* home = nullptr;  // where giving memory back waits for a quiet moment
    bool returnScheduled = false;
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

void returnWorkerMemory() {
    if (tally.open == 0) returnFreeHeapTopHere();
    discardSpareBufferBlocks();
    tally.peak = tally.open;
}

void returnProcessMemoryIfDue(std::size_t openNow) {
    if (claimMemoryReturn(openNow)) returnFreeHeapPages();
}

// A moment after a worker's last connection has closed, if none has opened
// since. Not in the close itself: then not all that the connection took is
// free yet (the arena's empty end, measured, could not shrink at that point
// and could a moment later), and a worker serving one player after another
// would walk its heap after each.
constexpr auto idleBeforeReturn = std::chrono::seconds(1);

void scheduleIdleReturn() {
    if (tally.returnScheduled) return;
    tally.returnScheduled = true;
    auto timer = std::make_shared<asio::steady_timer>(*tally.home, idleBeforeReturn);
    timer->async_wait([timer](boost::system::error_code ec) {
        tally.returnScheduled = false;
        if (ec || tally.open != 0) return;  // busy again: its next quiet moment comes
        if (memoryReturnDue(tally.open, tally.peak)) returnWorkerMemory();
        returnProcessMemoryIfDue(openInProcess.load(std::memory_order_relaxed));
    });
}
} // namespace

bool memoryReturnDue(std::size_t open, std::size_t peak) {
    if (open >= peak) return false;
    return open == 0 || (peak >= open + 64 && open <= peak / 4);
}

std::size_t openConnectionsHere() { return tally.open; }

void returnMemoryWhenIdleOn(asio::io_context& context) { tally.home = &context; }

OpenConnection::OpenConnection() {
    ++tally.open;
    tally.peak = std::max(tally.peak, tally.open);
    raisePeak(peakInProcess, openInProcess.fetch_add(1, std::memory_order_relaxed) + 1);
}

OpenConnection::~OpenConnection() {
    if (!counts_) return;
    --tally.open;
    std::size_t openNow = openInProcess.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (tally.open == 0) {
        // With nothing open, nothing is in transit: the worker's spare pipes
        // go too, so an idle server holds only the descriptors it started with.
        closeSparePipes();
        if (tally.home) {
            scheduleIdleReturn();
            return;
        }
    }
    // A busy spell that has mostly closed gives back at once.
    if (memoryReturnDue(tally.open, tally.peak)) returnWorkerMemory();
    returnProcessMemoryIfDue(openNow);
}

} // namespace skarnveld
