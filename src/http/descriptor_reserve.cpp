#include "http/descriptor_reserve.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>
#include <limits>

namespace skarnveld {

// The reserve holds what may be opened between the moment the count passes
// the threshold and the moment the sheds that this asks for have closed
// their connections, and what the count does not see:
// - the newcomer's own: a bridge holds 2 (the browser's connection and the
//   destination's) and 2 more (a pipe) while a message is spliced: 4;
// - on every worker, what may open before a shed posted to it gets its
//   turn: the next accepted connection, a dial's second attempt (the
//   address families are raced) and a pipe: 4 per worker;
// - what is not counted: the name lookups, at most 32 at once, each with a
//   resolver's socket open: 32.
// A quarter of the limit at most, so that a small limit keeps most of it
// for connections.
std::size_t descriptorReserveFor(std::size_t limit, std::size_t workers) {
    constexpr std::size_t newcomer = 4, perWorker = 4, lookups = 32;
    return std::min(limit / 4, newcomer + lookups + perWorker * workers);
}

std::optional<std::size_t> workerWaitingLongest(std::span<const WaitClock::rep> since) {
    std::optional<std::size_t> longest;
    WaitClock::rep earliest = nobodyWaits;
    for (std::size_t i = 0; i < since.size(); ++i) {
        if (since[i] < earliest) {
            earliest = since[i];
            longest = i;
        }
    }
    return longest;
}

DescriptorReserve::DescriptorReserve(std::optional<std::size_t> limit, std::size_t reserve,
                                     const std::vector<boost::asio::any_io_executor>& workers,
                                     std::function<std::size_t()> counted)
    : limit_(limit), reserve_(reserve), threshold_(limit ? *limit - std::min(reserve, *limit) : 0),
      counted_(std::move(counted)) {
    for (const auto& executor : workers) workers_.push_back(std::make_unique<WorkerIdle>(*this, executor));
}

DescriptorReserve::~DescriptorReserve() = default;

void DescriptorReserve::openBesidesCounted(std::size_t open) {
    std::size_t counted = counted_();
    uncounted_.store(open > counted ? open - counted : 0, std::memory_order_relaxed);
}

std::size_t DescriptorReserve::inUse() const { return counted_() + uncounted_.load(std::memory_order_relaxed); }

std::size_t DescriptorReserve::roomBeforeReserve() const {
    if (!limit_) return std::numeric_limits<std::size_t>::max();
    std::size_t used = inUse();
    return used < threshold_ ? threshold_ - used : 0;
}

bool DescriptorReserve::countOver() const { return limit_ && inUse() > threshold_; }

bool DescriptorReserve::runningShort() const { return limit_ && inUse() > threshold_ + reserve_ / 2; }

bool DescriptorReserve::shedForNewcomer() {
    // What the count calls for is shed anyway; the rest of the reserve is
    // owed on top.
    std::size_t owe = reserve_;
    if (limit_) {
        std::size_t used = inUse();
        std::size_t countedExcess = used > threshold_ ? used - threshold_ : 0;
        owe = countedExcess >= reserve_ ? 0 : reserve_ - countedExcess;
    }
    std::size_t owed = owed_.load(std::memory_order_relaxed);
    while (owed < owe && !owed_.compare_exchange_weak(owed, owe, std::memory_order_relaxed)) {
    }
    bool someoneWaits = workerWaitingLongest() != nullptr;
    shedWhileOver();
    return someoneWaits;
}

WorkerIdle* DescriptorReserve::workerWaitingLongest() const {
    boost::container::small_vector<WaitClock::rep, 64> since;
    for (const auto& worker : workers_) since.push_back(worker->publishedSince());
    auto longest = skarnveld::workerWaitingLongest(since);
    return longest ? workers_[*longest].get() : nullptr;
}

void DescriptorReserve::shedWhileOver() {
    // One round at a time, as for the head budget: a round sheds all that
    // the count calls for when it gets there, so the arrivals meanwhile
    // leave it to that round.
    if (over() && !shedding_.exchange(true, std::memory_order_acq_rel)) continueShedding();
}

void DescriptorReserve::continueShedding() {
    // The worker looks again when it gets to it: the count may be below the
    // threshold by then, or another may hold a connection that has waited
    // longer.
    auto passTo = [](WorkerIdle* target) {
        boost::asio::post(target->executor_, [target] { target->shedLongestWaiting(); });
    };
    if (WorkerIdle* target = over() ? workerWaitingLongest() : nullptr) {
        passTo(target);
        return;
    }
    // Nobody is left to shed: what was owed goes with this shortage, not
    // to the next newcomer.
    if (over()) owed_.store(0, std::memory_order_relaxed);
    shedding_.store(false, std::memory_order_release);
    // An arrival just before that left it to this round.
    if (over() && !shedding_.exchange(true, std::memory_order_acq_rel)) {
        if (WorkerIdle* target = workerWaitingLongest())
            passTo(target);
        else
            shedding_.store(false, std::memory_order_release);
    }
}

void DescriptorReserve::noteShed() {
    if (!countOver()) {
        std::size_t owed = owed_.load(std::memory_order_relaxed);
        while (owed > 0 && !owed_.compare_exchange_weak(owed, owed - 1, std::memory_order_relaxed)) {
        }
    }
    shedSoFar_.fetch_add(1, std::memory_order_relaxed);
    shedSinceLine_.fetch_add(1, std::memory_order_relaxed);
    // A line a second at most while connections are shed: a flood would
    // otherwise write one per connection.
    auto now = WaitClock::now().time_since_epoch().count();
    auto last = lastLine_.load(std::memory_order_relaxed);
    constexpr auto spacing = std::chrono::duration_cast<WaitClock::duration>(std::chrono::seconds(1)).count();
    if (last != 0 && now - last < spacing) return;
    if (!lastLine_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;  // another writes it
    auto shed = shedSinceLine_.exchange(0, std::memory_order_relaxed);
    if (countOver())
        logLine("http: near the descriptor limit (%d of %d in use); idle connections shed: %d",
                {inUse(), *limit_, shed});
    else
        logLine("http: out of descriptors; idle connections shed: %d", {shed});  // more are open than counted
}

WorkerIdle::WorkerIdle(DescriptorReserve& reserve, boost::asio::any_io_executor executor)
    : reserve_(reserve), executor_(std::move(executor)) {}

void WorkerIdle::connectionStarted() {
    // At once where this worker holds the longest-waiting connection (to
    // within the slack): no waiting for a round to come by behind the work
    // queued elsewhere.
    shedHere();
    reserve_.shedWhileOver();
}

void WorkerIdle::publish() { published_.store(first_ ? first_->since_ : nobodyWaits, std::memory_order_relaxed); }

void WorkerIdle::file(IdleHold& hold) {
    // Holds begin to wait in order on one thread, so this is the end but
    // for holds given a time of their own.
    IdleHold* after = last_;
    while (after && after->since_ > hold.since_) after = after->previous_;
    hold.previous_ = after;
    hold.next_ = after ? after->next_ : first_;
    (hold.next_ ? hold.next_->previous_ : last_) = &hold;
    (after ? after->next_ : first_) = &hold;
    if (first_ == &hold) publish();
}

void WorkerIdle::unfile(IdleHold& hold) {
    bool wasFirst = first_ == &hold;
    (hold.previous_ ? hold.previous_->next_ : first_) = hold.next_;
    (hold.next_ ? hold.next_->previous_ : last_) = hold.previous_;
    hold.previous_ = hold.next_ = nullptr;
    if (wasFirst) publish();
}

bool WorkerIdle::holdsLongestWaiting() const {
    if (!first_) return false;
    constexpr auto slack = std::chrono::duration_cast<WaitClock::duration>(sheddingSlack).count();
    for (const auto& worker : reserve_.workers_)
        if (worker->publishedSince() < first_->since_ - slack) return false;
    return true;
}

void WorkerIdle::shedHere() {
    while (reserve_.over() && first_ && (holdsLongestWaiting() || reserve_.runningShort())) {
        IdleHold& longest = *first_;
        unfile(longest);
        longest.shed_ = true;
        reserve_.noteShed();
        longest.onShed_();
    }
}

void WorkerIdle::shedLongestWaiting() {
    shedHere();
    reserve_.continueShedding();
}

IdleHold::IdleHold(WorkerIdle& idle, std::function<void()> shed, WaitClock::time_point since)
    : idle_(idle), onShed_(std::move(shed)), since_(since.time_since_epoch().count()) {
    idle_.file(*this);
}

IdleHold::~IdleHold() {
    if (!shed_) idle_.unfile(*this);
}

} // namespace skarnveld
