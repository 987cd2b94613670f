#pragma once
// Many bridges, churned: at most so many open at once, a new one as soon as
// one ends, until enough have opened or the time for opening is over; and a
// watcher that fails the open ones that outlive their bound or that the
// program's end cut short. A scenario says how a bridge is planned and run,
// and what more its watcher looks for. Everything runs on one io_context.

#include "churned_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

namespace skarnveld::soak {

struct ChurnLimits {
    std::size_t concurrent = 1;   // bridges open at once
    std::uint64_t total = 0;      // bridges in all
    Clock::duration openLimit{};  // no new bridges after this
    Clock::duration bridgeLimit{};  // bound on each bridge's life
};

// `Bridge` derives from ChurnedBridge.
template <typename Bridge>
class BridgeChurn {
public:
    BridgeChurn(asio::io_context& io, const ChurnLimits& limits) : limits_(limits), wake_(io) {}
    virtual ~BridgeChurn() = default;
    BridgeChurn(const BridgeChurn&) = delete;
    BridgeChurn& operator=(const BridgeChurn&) = delete;

    // Opens and runs the bridges; returns once every one has ended and the
    // watcher has stopped.
    asio::awaitable<void> runAll() {
        auto executor = co_await asio::this_coro::executor;
        launch(executor, watch());
        auto start = Clock::now();
        for (std::uint64_t n = 0; n < limits_.total && !programEnded(); ++n) {
            while (open_.size() >= limits_.concurrent) co_await waitForAnEnd();
            if (Clock::now() - start > limits_.openLimit) break;
            std::shared_ptr<Bridge> b = plan(n);
            open_[b->number] = b;
            ++opened_;
            peakOpen_ = std::max<std::uint64_t>(peakOpen_, open_.size());
            launch(executor, runThenForget(b));
        }
        while (!open_.empty()) co_await waitForAnEnd();
        finished_ = true;
        while (!watcherDone_) co_await sleepFor(50ms);  // it uses this object
    }

    std::uint64_t opened() const { return opened_; }
    std::uint64_t peakOpen() const { return peakOpen_; }

protected:
    const ChurnLimits& limits() const { return limits_; }
    // Bridge `n` of this churn (0, 1, ...), its plan made.
    virtual std::shared_ptr<Bridge> plan(std::uint64_t n) = 0;
    // Runs the bridge to its end on both sides; it counts as ended then.
    virtual asio::awaitable<void> runBridge(std::shared_ptr<Bridge> b) = 0;
    // Whether the program has ended: no new bridges, and the open ones fail.
    virtual bool programEnded() = 0;
    // The scenario's own look at an open bridge, every 250 ms; true when it
    // failed it.
    virtual bool failedOnLook(Bridge&, Clock::time_point) { return false; }

private:
    asio::awaitable<void> waitForAnEnd() {
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(asTuple);
    }

    asio::awaitable<void> runThenForget(std::shared_ptr<Bridge> b) {
        co_await runBridge(b);
        open_.erase(b->number);
        wake_.cancel();
    }

    asio::awaitable<void> watch() {
        while (!finished_) {
            co_await sleepFor(250ms);
            const bool ended = programEnded();
            const auto now = Clock::now();
            for (auto& [number, b] : open_) {
                if (b->failed) continue;
                if (ended) b->fail("bridge cut short by the program's end", b->describe());
                else if (failedOnLook(*b, now)) continue;
                else if (now - b->started > limits_.bridgeLimit) b->fail("bridge did not end in time", b->describe());
            }
        }
        watcherDone_ = true;
    }

    ChurnLimits limits_;
    asio::steady_timer wake_;  // runAll() waits here for bridges to end
    std::map<std::uint64_t, std::shared_ptr<Bridge>> open_;
    std::uint64_t opened_ = 0, peakOpen_ = 0;
    bool finished_ = false;
    bool watcherDone_ = false;
};

} // namespace skarnveld::soak
