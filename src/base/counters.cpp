#include "base/counters.hpp"

#include "platform/thread_slot.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace skarnveld {

namespace {

struct alignas(64) CountBlock {
    std::array<std::atomic<std::uint64_t>, counterKinds> values{};
};

// Never destroyed: threads may count while the process ends.
struct Blocks {
    std::mutex mutex;
    std::vector<std::unique_ptr<CountBlock>> all;  // guarded by mutex; only grows
    std::vector<CountBlock*> unused;               // guarded by mutex
};
Blocks& blocks() {
    static Blocks* made = new Blocks();
    return *made;
}

// A thread's hold on its block, given back when the thread ends.
struct BlockLease {
    BlockLease() {
        auto& shared = blocks();
        std::lock_guard lock(shared.mutex);
        if (!shared.unused.empty()) {
            block = shared.unused.back();
            shared.unused.pop_back();
        } else {
            shared.all.push_back(std::make_unique<CountBlock>());
            block = shared.all.back().get();
        }
    }
    ~BlockLease() {
        auto& shared = blocks();
        std::lock_guard lock(shared.mutex);
        shared.unused.push_back(block);
    }
    CountBlock* block = nullptr;
};

// A plain pointer, so that the thread-local storage needs no destructor
// (see ThreadSlot); the lease lives in the slot.
thread_local CountBlock* ownBlock = nullptr;

CountBlock& blockHere() {
    if (ownBlock == nullptr) {
        static ThreadSlot<BlockLease>* leases = new ThreadSlot<BlockLease>();
        ownBlock = leases->get().block;
    }
    return *ownBlock;
}

std::atomic<std::uint64_t> bridgesOpenNow{0};
std::atomic<std::uint64_t> bridgesOpenPeak{0};

} // namespace

void countUp(Counter what, std::uint64_t by) {
    // This thread is the block's only writer: no read-modify-write needed.
    auto& value = blockHere().values[static_cast<std::size_t>(what)];
    value.store(value.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

Counts countsNow() {
    Counts sum;
    auto& shared = blocks();
    std::lock_guard lock(shared.mutex);
    for (const auto& block : shared.all)
        for (std::size_t i = 0; i < counterKinds; ++i)
            sum.values[i] += block->values[i].load(std::memory_order_relaxed);
    return sum;
}

BridgesOpen bridgesOpen() {
    BridgesOpen open;
    open.now = bridgesOpenNow.load(std::memory_order_relaxed);
    open.peak = std::max(open.now, bridgesOpenPeak.load(std::memory_order_relaxed));
    return open;
}

OpenBridge::OpenBridge() {
    const auto now = bridgesOpenNow.fetch_add(1, std::memory_order_relaxed) + 1;
    auto peak = bridgesOpenPeak.load(std::memory_order_relaxed);
    while (now > peak && !bridgesOpenPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

OpenBridge::~OpenBridge() { bridgesOpenNow.fetch_sub(1, std::memory_order_relaxed); }

} // namespace skarnveld
