#include "open_connections.hpp"

#include "buffer_blocks.hpp"
#include "platform/heap_pages.hpp"
#include "platform/splice.hpp"

#include <algorithm>

namespace skarnveld {

namespace {
struct Tally {
    std::size_t open = 0;
    std::size_t peak = 0;
};
thread_local Tally tally;
} // namespace

bool memoryReturnDue(std::size_t open, std::size_t peak) {
    return peak >= open + 64 && open <= peak / 4;
}

std::size_t openConnectionsHere() { return tally.open; }

OpenConnection::OpenConnection() {
    ++tally.open;
    tally.peak = std::max(tally.peak, tally.open);
}

OpenConnection::~OpenConnection() {
    --tally.open;
    // With nothing open, nothing is in transit: the worker's spare pipes go
    // too, so an idle server holds only the descriptors it started with.
    if (tally.open == 0) closeSparePipes();
    if (memoryReturnDue(tally.open, tally.peak)) {
        returnFreeHeapPages();
        discardSpareBufferBlocks();
        tally.peak = tally.open;
    }
}

} // namespace skarnveld
