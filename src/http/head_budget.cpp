#include "http/head_budget.hpp"

#include <algorithm>
#include <bit>
#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>

namespace skarnveld {

int sizeClassOf(std::size_t bytes) { return static_cast<int>(std::bit_width(bytes)) - 1; }

std::optional<std::size_t> workerHoldingMost(std::span<const std::uint64_t> classSets) {
    std::optional<std::size_t> most;
    int highest = -1;
    for (std::size_t i = 0; i < classSets.size(); ++i) {
        int top = static_cast<int>(std::bit_width(classSets[i])) - 1;
        if (top > highest) {
            highest = top;
            most = i;
        }
    }
    return most;
}

HeadBudget::HeadBudget(std::size_t limitBytes, const std::vector<boost::asio::any_io_executor>& workers)
    : limit_(limitBytes) {
    for (const auto& executor : workers) workers_.push_back(std::make_unique<WorkerHeads>(*this, executor));
}

HeadBudget::~HeadBudget() = default;

WorkerHeads* HeadBudget::workerHoldingMost() const {
    boost::container::small_vector<std::uint64_t, 64> classSets;
    for (const auto& worker : workers_) classSets.push_back(worker->publishedClasses());
    auto most = skarnveld::workerHoldingMost(classSets);
    return most ? workers_[*most].get() : nullptr;
}

void HeadBudget::shedWhileOver() {
    // One round of shedding at a time: a hold that grows while one is under
    // way leaves it to that round. Rounds that started with every growth
    // past the budget would each pass from worker to worker behind the
    // reads queued there, and crowd those queues faster than they shed.
    if (over() && !shedding_.exchange(true, std::memory_order_acq_rel)) continueShedding();
}

void HeadBudget::continueShedding() {
    // The worker looks again when it gets to it: the budget may fit by
    // then, or another may hold more.
    auto passTo = [](WorkerHeads* target) {
        boost::asio::post(target->executor_, [target] { target->shedLargest(); });
    };
    if (WorkerHeads* target = over() ? workerHoldingMost() : nullptr) {
        passTo(target);
        return;
    }
    shedding_.store(false, std::memory_order_release);
    // A hold that grew just before that left it to this round.
    if (over() && !shedding_.exchange(true, std::memory_order_acq_rel)) {
        if (WorkerHeads* target = workerHoldingMost())
            passTo(target);
        else
            shedding_.store(false, std::memory_order_release);
    }
}

WorkerHeads::WorkerHeads(HeadBudget& budget, boost::asio::any_io_executor executor)
    : budget_(budget), executor_(std::move(executor)) {}

void WorkerHeads::file(HeadHold& hold) {
    int sizeClass = sizeClassOf(hold.bytes_);
    auto& holds = byClass_[static_cast<std::size_t>(sizeClass)];
    hold.slot_ = holds.size();
    holds.push_back(&hold);
    if (holds.size() == 1) {
        classes_ |= std::uint64_t{1} << sizeClass;
        published_.store(classes_, std::memory_order_relaxed);
    }
}

void WorkerHeads::unfile(HeadHold& hold) {
    int sizeClass = sizeClassOf(hold.bytes_);
    auto& holds = byClass_[static_cast<std::size_t>(sizeClass)];
    holds.back()->slot_ = hold.slot_;
    holds[hold.slot_] = holds.back();
    holds.pop_back();
    if (holds.empty()) {
        classes_ &= ~(std::uint64_t{1} << sizeClass);
        published_.store(classes_, std::memory_order_relaxed);
    }
}

void WorkerHeads::resize(HeadHold& hold, std::size_t bytes) {
    std::size_t before = hold.bytes_;
    if (bytes == before) return;
    bool refile = before == 0 || bytes == 0 || sizeClassOf(before) != sizeClassOf(bytes);
    if (refile && before > 0) unfile(hold);
    hold.bytes_ = bytes;
    if (refile && bytes > 0) file(hold);
    if (bytes < before) {
        budget_.held_.fetch_sub(before - bytes, std::memory_order_relaxed);
        return;
    }
    budget_.held_.fetch_add(bytes - before, std::memory_order_relaxed);
    // At once where this worker holds as much as any: every worker sheds
    // its own without waiting for a round to come by, behind the reads
    // queued on the others.
    shedHere();
    budget_.shedWhileOver();
}

bool WorkerHeads::holdsAsMuchAsAny() const {
    if (classes_ == 0) return false;
    for (const auto& worker : budget_.workers_)
        if (std::bit_width(worker->publishedClasses()) > std::bit_width(classes_)) return false;
    return true;
}

void WorkerHeads::shedHere() {
    while (budget_.over() && holdsAsMuchAsAny()) {
        const auto& holds = byClass_[static_cast<std::size_t>(std::bit_width(classes_) - 1)];
        HeadHold* largest = *std::max_element(
            holds.begin(), holds.end(), [](const HeadHold* a, const HeadHold* b) { return a->bytes_ < b->bytes_; });
        resize(*largest, 0);
        largest->shed_ = true;
        largest->onShed_();
    }
}

void WorkerHeads::shedLargest() {
    shedHere();
    budget_.continueShedding();
}

HeadHold::HeadHold(WorkerHeads& heads, std::function<void()> shed) : heads_(heads), onShed_(std::move(shed)) {}

HeadHold::~HeadHold() { heads_.resize(*this, 0); }

void HeadHold::holds(std::size_t bytes) {
    if (!shed_) heads_.resize(*this, bytes);
}

} // namespace skarnveld
