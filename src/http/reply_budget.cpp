#include "http/reply_budget.hpp"

#include "http/head_budget.hpp"
#include "net/as_tuple.hpp"

#include <algorithm>
#include <bit>
#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>

namespace skarnveld {

ReplyBudget::ReplyBudget(std::size_t limitBytes, const std::vector<boost::asio::any_io_executor>& workers)
    : limit_(limitBytes) {
    for (const auto& executor : workers) workers_.push_back(std::make_unique<WorkerReplies>(*this, executor));
}

ReplyBudget::~ReplyBudget() = default;

bool ReplyBudget::take(std::size_t bytes) {
    // Sequentially consistent, as are the give-backs and the flags of the
    // waiting: a worker that starts to wait just as another gives room back
    // sees the room, or the other sees it waiting and offers it.
    std::size_t now = held_.load();
    do {
        if (bytes > limit_ - std::min(now, limit_)) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes));
    return true;
}

bool ReplyBudget::isShort() const {
    std::size_t want = wanted();
    return want > 0 && held() + want > limit_;
}

WorkerReplies* ReplyBudget::workerToShed() const {
    for (auto kind : {WorkerReplies::stuck, WorkerReplies::waiting}) {
        boost::container::small_vector<std::uint64_t, 64> classSets;
        for (const auto& worker : workers_) classSets.push_back(worker->published(kind));
        if (auto most = workerHoldingMost(classSets)) return workers_[*most].get();
    }
    return nullptr;
}

void ReplyBudget::shedWhileShort() {
    // One round at a time, as for heads.
    if (isShort() && !shedding_.exchange(true, std::memory_order_acq_rel)) continueShedding();
}

void ReplyBudget::continueShedding() {
    auto passTo = [](WorkerReplies* target) {
        boost::asio::post(target->executor_, [target] { target->shedLargest(); });
    };
    if (WorkerReplies* target = isShort() ? workerToShed() : nullptr) {
        passTo(target);
        return;
    }
    shedding_.store(false, std::memory_order_release);
    // A hold that began to wait just before that left it to this round.
    if (isShort() && !shedding_.exchange(true, std::memory_order_acq_rel)) {
        if (WorkerReplies* target = workerToShed())
            passTo(target);
        else
            shedding_.store(false, std::memory_order_release);
    }
}

void ReplyBudget::offerRoomElsewhere(const WorkerReplies* here) {
    if (waiters_.load() == 0) return;
    for (const auto& worker : workers_) {
        WorkerReplies* target = worker.get();
        if (target == here || !target->hasWaiting_.load()) continue;
        if (target->offerPosted_.exchange(true, std::memory_order_acq_rel)) continue;
        boost::asio::post(target->executor_, [target] {
            // An exchange, to see the room given back by whoever found the
            // offer already posted.
            target->offerPosted_.exchange(false, std::memory_order_acq_rel);
            target->offerRoom();
        });
    }
}

WorkerReplies::WorkerReplies(ReplyBudget& budget, boost::asio::any_io_executor executor)
    : budget_(budget), executor_(std::move(executor)) {}

void WorkerReplies::file(ReplyHold& hold) {
    if (hold.kind_ == taking || hold.bytes_ == 0) return;
    int sizeClass = sizeClassOf(hold.bytes_);
    auto& holds = byClass_[hold.kind_][static_cast<std::size_t>(sizeClass)];
    hold.slot_ = holds.size();
    holds.push_back(&hold);
    if (holds.size() == 1) {
        classes_[hold.kind_] |= std::uint64_t{1} << sizeClass;
        published_[hold.kind_].store(classes_[hold.kind_], std::memory_order_relaxed);
    }
}

void WorkerReplies::unfile(ReplyHold& hold) {
    if (hold.kind_ == taking || hold.bytes_ == 0) return;
    int sizeClass = sizeClassOf(hold.bytes_);
    auto& holds = byClass_[hold.kind_][static_cast<std::size_t>(sizeClass)];
    holds.back()->slot_ = hold.slot_;
    holds[hold.slot_] = holds.back();
    holds.pop_back();
    if (holds.empty()) {
        classes_[hold.kind_] &= ~(std::uint64_t{1} << sizeClass);
        published_[hold.kind_].store(classes_[hold.kind_], std::memory_order_relaxed);
    }
}

void WorkerReplies::refile(ReplyHold& hold, Kind kind) {
    unfile(hold);
    hold.kind_ = kind;
    file(hold);
}

void WorkerReplies::resize(ReplyHold& hold, std::size_t bytes) {
    unfile(hold);
    hold.bytes_ = bytes;
    file(hold);
}

void WorkerReplies::giveBack(std::size_t bytes) {
    if (bytes == 0) return;
    budget_.held_.fetch_sub(bytes);
    offerRoom();
    budget_.offerRoomElsewhere(this);
}

void WorkerReplies::offerRoom() {
    while (!waiting_.empty()) {
        ReplyHold& hold = *waiting_.front();
        std::size_t more = hold.asked_ - hold.bytes_;
        if (!budget_.take(more)) return;
        stopWaiting(hold, true);
        resize(hold, hold.asked_);  // taking, until its owner finds the peer's queue full
    }
}

void WorkerReplies::stopWaiting(ReplyHold& hold, bool wake) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &hold));
    hasWaiting_.store(!waiting_.empty());
    budget_.waiters_.fetch_sub(1);
    budget_.wanted_.fetch_sub(hold.asked_ - hold.bytes_, std::memory_order_relaxed);
    refile(hold, taking);
    if (wake && hold.wake_) hold.wake_->cancel();
}

void WorkerReplies::shed(ReplyHold& hold) {
    if (hold.kind_ == waiting) stopWaiting(hold, true);
    std::size_t bytes = hold.bytes_;
    resize(hold, 0);
    budget_.held_.fetch_sub(bytes);
    hold.shed_ = true;
    budget_.sheds_.fetch_add(1, std::memory_order_relaxed);
    hold.onShed_();
}

std::optional<WorkerReplies::Kind> WorkerReplies::kindToShedHere() const {
    for (Kind kind : {stuck, waiting}) {
        bool elsewhere = false;
        int highestElsewhere = 0;
        for (const auto& worker : budget_.workers_) {
            std::uint64_t classes = worker->published(kind);
            elsewhere = elsewhere || classes != 0;
            highestElsewhere = std::max(highestElsewhere, static_cast<int>(std::bit_width(classes)));
        }
        if (classes_[kind] != 0) {
            if (static_cast<int>(std::bit_width(classes_[kind])) >= highestElsewhere) return kind;
            return std::nullopt;
        }
        if (elsewhere) return std::nullopt;  // the largest of this kind is on another worker
    }
    return std::nullopt;
}

void WorkerReplies::shedHere() {
    std::size_t gone = 0;
    while (budget_.isShort()) {
        auto kind = kindToShedHere();
        if (!kind) break;
        const auto& holds = byClass_[*kind][static_cast<std::size_t>(std::bit_width(classes_[*kind]) - 1)];
        // The most bytes; of equals, the longest stuck.
        ReplyHold* largest = *std::max_element(holds.begin(), holds.end(), [](const ReplyHold* a, const ReplyHold* b) {
            return a->bytes_ != b->bytes_ ? a->bytes_ < b->bytes_ : a->since_ > b->since_;
        });
        gone += largest->bytes_;
        shed(*largest);
    }
    if (gone > 0) {
        offerRoom();
        budget_.offerRoomElsewhere(this);
    }
}

void WorkerReplies::shedLargest() {
    shedHere();
    budget_.continueShedding();
}

ReplyHold::ReplyHold(WorkerReplies& replies, std::function<void()> shed)
    : replies_(replies), onShed_(std::move(shed)) {}

ReplyHold::~ReplyHold() {
    // Gone while it waited only with its worker's context: nothing is left
    // to wake.
    if (kind_ == WorkerReplies::waiting) replies_.stopWaiting(*this, false);
    std::size_t bytes = bytes_;
    replies_.resize(*this, 0);
    replies_.giveBack(bytes);
}

void ReplyHold::waitsForPeer() {
    if (kind_ != WorkerReplies::taking || bytes_ == 0) return;
    since_ = ++replies_.stalls_;
    replies_.refile(*this, WorkerReplies::stuck);
    // Holds that began to wait while this one was still taking its room
    // found nothing to shed.
    if (replies_.budget_.isShort()) {
        replies_.shedHere();
        replies_.budget_.shedWhileShort();
    }
}

void ReplyHold::keepsOnly(std::size_t bytes) {
    if (bytes >= bytes_ || kind_ == WorkerReplies::waiting) return;
    std::size_t gone = bytes_ - bytes;
    replies_.resize(*this, bytes);
    if (bytes == 0) replies_.refile(*this, WorkerReplies::taking);
    replies_.giveBack(gone);
}

boost::asio::awaitable<bool> ReplyHold::holds(std::size_t bytes) {
    if (shed_) co_return false;
    if (bytes <= bytes_) {
        keepsOnly(bytes);
        co_return true;
    }
    ReplyBudget& budget = replies_.budget_;
    if (bytes > budget.limit_) {
        // It could never fit: the reply ends, as if shed.
        std::size_t held = bytes_;
        replies_.resize(*this, 0);
        replies_.giveBack(held);
        shed_ = true;
        onShed_();
        co_return false;
    }
    std::size_t more = bytes - bytes_;
    if (replies_.waiting_.empty() && budget.take(more)) {
        replies_.refile(*this, WorkerReplies::taking);
        replies_.resize(*this, bytes);
        co_return true;
    }
    // Wait, in line behind the holds that asked before on this worker.
    asked_ = bytes;
    replies_.refile(*this, WorkerReplies::waiting);
    replies_.waiting_.push_back(this);
    replies_.hasWaiting_.store(true);
    budget.waiters_.fetch_add(1);
    budget.wanted_.fetch_add(more, std::memory_order_relaxed);
    // Room may have come back since the first look.
    replies_.offerRoom();
    if (kind_ == WorkerReplies::waiting) {
        replies_.shedHere();
        budget.shedWhileShort();
    }
    while (kind_ == WorkerReplies::waiting) {
        wake_.emplace(replies_.executor_, boost::asio::steady_timer::time_point::max());
        co_await wake_->async_wait(asTuple);
    }
    wake_.reset();
    co_return !shed_;
}

} // namespace skarnveld
