#pragma once
// Descriptors kept free for whoever comes next. Nothing times out an HTTP
// connection, so connections that send nothing can take every descriptor
// the process may open, and then nobody new gets in. So when the program
// nears its descriptor limit, or an accept fails for lack of descriptors,
// it closes the HTTP connections that hold nothing of value: those waiting
// for a request (none complete yet, or kept alive between requests), the
// longest waiting first, until the reserve is free again. A bridge, or a
// connection with a complete request (its reply under way), is never one.
//
// Built like the head budget (head_budget.hpp). The count is the process's
// (descriptor_count.hpp, and what was open when serving began). Who waits
// is kept by each worker for its own connections, in the order they began
// waiting, and each worker publishes when its longest-waiting one began; so
// the worker holding the longest-waiting connection of all is found without
// a lock. A worker sheds its own longest-waiting connection at once, when
// an arrival takes the count over, if that one began waiting within
// sheddingSlack of the longest-waiting of all; otherwise one round of
// shedding at a time is posted to the worker that holds that one, which
// sheds on its own thread in the same way and passes the round on until
// the count is below the threshold. The connection shed is thus its
// worker's longest waiting, and the longest waiting of all to within
// sheddingSlack; but once the count shows half the reserve gone, each
// worker sheds its own on every arrival, whatever the others hold: a
// worker that holds the longest waiting and gets no turn (a machine short
// of processors) would otherwise leave the arrivals everywhere else to
// take the rest, and the reserve is what the next newcomer needs, the
// order only what is fair.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace skarnveld {

using WaitClock = std::chrono::steady_clock;

// How many descriptors are kept free below a limit of `limit` for a server
// of `workers` workers (the .cpp says why so many).
std::size_t descriptorReserveFor(std::size_t limit, std::size_t workers);

// Connections that began waiting this close together count as having
// waited as long. Without the slack, each shed of a flood whose
// connections are spread over the workers would be a hop of the round to
// another worker, behind the work queued there, and arrivals on every
// worker at once would outrun the hops; with it, a worker whose arrivals
// take the count over sheds its own, as old as any to within a few
// arrivals. Connections that began waiting further apart go in the order
// they began.
inline constexpr std::chrono::milliseconds sheddingSlack{10};

// What a worker publishes when nobody waits there.
inline constexpr WaitClock::rep nobodyWaits = WaitClock::duration::max().count();

// Of the workers' published times (when each one's longest-waiting
// connection began waiting, or nobodyWaits), the one whose connection has
// waited longest, the first of equals; none when nobody waits anywhere.
std::optional<std::size_t> workerWaitingLongest(std::span<const WaitClock::rep> since);

class IdleHold;
class WorkerIdle;

class DescriptorReserve {
public:
    // Keeps `reserve` descriptors free below `limit` (none: no limit is
    // known, and only a failed accept sheds). `counted` tells what the
    // program counts as open now. One bookkeeping per worker, each running
    // on its executor.
    DescriptorReserve(std::optional<std::size_t> limit, std::size_t reserve,
                      const std::vector<boost::asio::any_io_executor>& workers,
                      std::function<std::size_t()> counted);
    ~DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // The process has `open` descriptors open now: those it does not count
    // (listeners, event queues, the standard streams) are taken as held
    // for good. Called when serving starts.
    void openBesidesCounted(std::size_t open);

    // Called when an accept failed for lack of descriptors: the system has
    // none left, whatever the count says. Sheds as if every descriptor were
    // in use, so that the whole reserve is free again; true when someone
    // waits to be shed, so room is coming. Callable from any thread.
    bool shedForNewcomer();

    // Descriptors in use, as far as the program knows.
    std::size_t inUse() const;
    // How many more may be opened before the reserve is reached (all
    // there are when no limit is known).
    std::size_t roomBeforeReserve() const;
    // Connections shed since start.
    std::uint64_t shedSoFar() const { return shedSoFar_.load(std::memory_order_relaxed); }

    // The bookkeeping of worker `index`, for the connections on its thread.
    WorkerIdle& worker(std::size_t index) { return *workers_.at(index); }

private:
    friend class WorkerIdle;
    bool countOver() const;
    bool over() const { return countOver() || owed_.load(std::memory_order_relaxed) > 0; }
    // Half the reserve gone, by the count.
    bool runningShort() const;
    WorkerIdle* workerWaitingLongest() const;
    // Starts a round of shedding, if over and none is under way.
    void shedWhileOver();
    // Passes the round on to the worker holding the longest-waiting
    // connection, or ends it once the count is below the threshold.
    void continueShedding();
    // A connection is about to be shed (its descriptor still counted).
    void noteShed();

    const std::optional<std::size_t> limit_;
    const std::size_t reserve_;
    const std::size_t threshold_;  // the most in use that leaves the reserve free
    const std::function<std::size_t()> counted_;
    std::atomic<std::size_t> uncounted_{0};
    // Sheds asked for beyond what the count calls for, after a failed
    // accept showed descriptors the count does not see.
    std::atomic<std::size_t> owed_{0};
    std::atomic<bool> shedding_{false};
    std::atomic<std::uint64_t> shedSoFar_{0};
    std::atomic<std::uint64_t> shedSinceLine_{0};
    std::atomic<WaitClock::rep> lastLine_{0};  // none yet
    std::vector<std::unique_ptr<WorkerIdle>> workers_;
};

// One worker's waiting connections: touched on its thread only, but for
// the time it publishes.
class WorkerIdle {
public:
    WorkerIdle(DescriptorReserve& reserve, boost::asio::any_io_executor executor);
    WorkerIdle(const WorkerIdle&) = delete;
    WorkerIdle& operator=(const WorkerIdle&) = delete;

    // A connection has started on this worker and counts its descriptor:
    // past the threshold, the longest-waiting connections go.
    void connectionStarted();

private:
    friend class IdleHold;
    friend class DescriptorReserve;
    void file(IdleHold& hold);
    void unfile(IdleHold& hold);
    void publish();
    // Whether its longest-waiting connection began waiting within
    // sheddingSlack of the longest-waiting of all.
    bool holdsLongestWaiting() const;
    // Sheds the longest-waiting connections here while over and they are
    // the longest waiting of all, to within sheddingSlack, or whatever the
    // others hold while the reserve runs short.
    void shedHere();
    // A round of shedding come here: sheds, then passes the round on.
    void shedLongestWaiting();
    WaitClock::rep publishedSince() const { return published_.load(std::memory_order_relaxed); }

    DescriptorReserve& reserve_;
    boost::asio::any_io_executor executor_;
    // In the order they began waiting: appended when they begin, so the
    // first has waited longest.
    IdleHold* first_ = nullptr;
    IdleHold* last_ = nullptr;
    std::atomic<WaitClock::rep> published_{nobodyWaits};
};

// A connection waiting for a request, from when it begins to wait until
// its request head is complete, on the worker whose bookkeeping it joins.
// `shed` is called (on that worker) when the connection is to go: it must
// close the connection's socket and stop counting its descriptor there and
// then. `since` is when it began waiting.
class IdleHold {
public:
    IdleHold(WorkerIdle& idle, std::function<void()> shed, WaitClock::time_point since = WaitClock::now());
    ~IdleHold();
    IdleHold(const IdleHold&) = delete;
    IdleHold& operator=(const IdleHold&) = delete;

    bool shed() const { return shed_; }

private:
    friend class WorkerIdle;
    WorkerIdle& idle_;
    std::function<void()> onShed_;
    WaitClock::rep since_;
    IdleHold* previous_ = nullptr;
    IdleHold* next_ = nullptr;
    bool shed_ = false;
};

} // namespace skarnveld
