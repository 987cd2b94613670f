#pragma once
// A budget for the memory that unfinished request heads hold, shared by
// every worker. Each head may take 1 MiB and nothing times a slow one out,
// so without a bound on all of them together a few thousand connections,
// each holding most of a head, would take all the memory there is. When the
// budget is exceeded, the connection holding the most is answered as if its
// head had been too large (431, then closed), and so on until it fits.
//
// The count is one atomic. Who holds what is kept by each worker for its
// own connections, filed by size class (powers of two), and each worker
// publishes the set of classes it holds; so the worker holding the largest
// class is found without a lock. A worker whose own growth takes the budget
// over sheds at once if no other holds a larger class; otherwise one round
// of shedding at a time is posted to the worker that does, which sheds its
// largest holds on its own thread and passes the round on until it fits.
// The hold shed is thus the largest of its worker's, and the largest of all
// to within a factor of two.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace skarnveld {

// 256 MiB: 256 heads at the 1 MiB limit at once, or every one of 65,536
// connections 4 KiB into its head; far more than the heads of any real use
// hold, while a flood of large unfinished heads costs at most this.
inline constexpr std::size_t headBudgetBytes = std::size_t{256} << 20;

// The size class of a hold of `bytes` (more than none): the place of its
// highest bit, so that the holds of one class differ by less than twice.
int sizeClassOf(std::size_t bytes);

// Of the workers' published sets of classes (bit k: a hold of class k), the
// one holding the highest class, the first of several; none when all are
// empty.
std::optional<std::size_t> workerHoldingMost(std::span<const std::uint64_t> classSets);

class HeadHold;
class WorkerHeads;

class HeadBudget {
public:
    // One bookkeeping per worker, each running on its executor.
    HeadBudget(std::size_t limitBytes, const std::vector<boost::asio::any_io_executor>& workers);
    ~HeadBudget();
    HeadBudget(const HeadBudget&) = delete;
    HeadBudget& operator=(const HeadBudget&) = delete;

    std::size_t limit() const { return limit_; }
    // What all holds hold now.
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    // The bookkeeping of worker `index`, for the holds made on its thread.
    WorkerHeads& worker(std::size_t index) { return *workers_.at(index); }

private:
    friend class WorkerHeads;
    bool over() const { return held() > limit_; }
    WorkerHeads* workerHoldingMost() const;
    // Starts a round of shedding, if over and none is under way: the
    // worker holding the largest class is asked to shed.
    void shedWhileOver();
    // Passes the round on to the worker holding the largest class, or ends
    // it once the budget fits.
    void continueShedding();

    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
    std::atomic<bool> shedding_{false};
    std::vector<std::unique_ptr<WorkerHeads>> workers_;
};

// One worker's holds: touched on its thread only, but for the set of
// classes it publishes.
class WorkerHeads {
public:
    WorkerHeads(HeadBudget& budget, boost::asio::any_io_executor executor);
    WorkerHeads(const WorkerHeads&) = delete;
    WorkerHeads& operator=(const WorkerHeads&) = delete;

private:
    friend class HeadHold;
    friend class HeadBudget;
    void resize(HeadHold& hold, std::size_t bytes);
    void file(HeadHold& hold);
    void unfile(HeadHold& hold);
    // Sheds the largest holds here while the budget is over and no other
    // worker holds a larger class.
    void shedHere();
    bool holdsAsMuchAsAny() const;
    // A round of shedding come here: sheds, then passes the round on.
    void shedLargest();
    std::uint64_t publishedClasses() const { return published_.load(std::memory_order_relaxed); }

    HeadBudget& budget_;
    boost::asio::any_io_executor executor_;
    std::array<std::vector<HeadHold*>, 64> byClass_;
    std::uint64_t classes_ = 0;  // the classes with holds; published_ is a copy for the others
    std::atomic<std::uint64_t> published_{0};
};

// What one head holds while it is read, on the worker whose bookkeeping it
// joins. `shed` is called (on that worker) when the budget takes the hold
// back; the memory is then the head's to give back at once, and the head
// must end as too large.
class HeadHold {
public:
    HeadHold(WorkerHeads& heads, std::function<void()> shed);
    ~HeadHold();
    HeadHold(const HeadHold&) = delete;
    HeadHold& operator=(const HeadHold&) = delete;

    // The head now holds `bytes`; after a shed, nothing counts any more.
    void holds(std::size_t bytes);
    bool shed() const { return shed_; }

private:
    friend class WorkerHeads;
    WorkerHeads& heads_;
    std::function<void()> onShed_;
    std::size_t bytes_ = 0;
    std::size_t slot_ = 0;  // its place among its class's holds
    bool shed_ = false;
};

} // namespace skarnveld
