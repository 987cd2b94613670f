#include "http/head_budget.hpp"

#include <algorithm>
#include <bit>
#include <boost/asio/post.hpp>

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
    std::vector<std::uint64_t> classSets;
    classSets.reserve(workers_.size());
    for (const auto& worker : workers_) classSets.push_back(worker->publishedClasses());
    auto most = skarnveld::workerHoldingMost(classSets);
    return most ? workers_[*most].get() : nullptr;
}

void HeadBudget::shedWhileOver() {
    if (!over()) return;
    // The worker looks again when it gets to it: the budget may fit by
    // then, or another may hold more.
    if (WorkerHeads* target = workerHoldingMost())
        boost::asio::post(target->executor_, [target] { target->shedLargest(); });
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
    // Never at once: the hold that grew may be the one to go, and its head
    // is in the middle of being read.
    budget_.shedWhileOver();
}

void WorkerHeads::shedLargest() {
    if (!budget_.over()) return;
    if (budget_.workerHoldingMost() != this) {
        budget_.shedWhileOver();
        return;
    }
    const auto& holds = byClass_[static_cast<std::size_t>(std::bit_width(classes_) - 1)];
    HeadHold* largest = *std::max_element(holds.begin(), holds.end(),
                                          [](const HeadHold* a, const HeadHold* b) { return a->bytes_ < b->bytes_; });
    resize(*largest, 0);
    largest->shed_ = true;
    largest->onShed_();
    budget_.shedWhileOver();
}

HeadHold::HeadHold(WorkerHeads& heads, std::function<void()> shed) : heads_(heads), onShed_(std::move(shed)) {}

HeadHold::~HeadHold() { heads_.resize(*this, 0); }

void HeadHold::holds(std::size_t bytes) {
    if (!shed_) heads_.resize(*this, bytes);
}

} // namespace skarnveld
