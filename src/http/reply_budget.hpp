#pragma once
// A budget for the memory that replies hold while their peers take them,
// shared by every worker. A reply is sent in pieces made as it goes, and a
// piece waits in memory only while the peer's socket has no room; but a
// peer that never reads keeps its piece for ever, and thousands of them
// would take all the memory there is.
//
// A reply asks before it holds more (its next piece). Where the budget has
// no room, the reply waits for it, holding what it held and no more, and
// the hold that holds the most of those stuck behind a peer's full queue
// is shed: its connection is reset and its memory goes. Of equal holds on
// a worker, the one stuck the longest goes first. A hold whose peer is
// taking its bytes is not stuck and is never shed: its room comes back by
// itself. Holds that wait are shed only when no hold is stuck and they are
// still short (each waits for room the others hold); the largest goes. The
// process never holds more than the budget.
//
// The count and the search for the largest hold are the head budget's
// (head_budget.hpp): one atomic, each worker's size classes published, one
// round of shedding at a time posted to the worker holding the largest
// class. Room that comes back on one worker is offered to the holds
// waiting there at once, in the order they asked, and to those waiting on
// other workers through a post to each.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace skarnveld {

// A reply holds at most about this much at a time while it is sent.
inline constexpr std::size_t replyPieceBytes = 64 * 1024;

// 32 MiB: 512 replies each stuck with a full piece at once. A piece stays
// in memory only while the peer's socket queue, which the system keeps on
// top of it, is full; a peer that reads empties that queue within a round
// trip, so real readers of multipart replies and listings come nowhere
// near this, while peers that read nothing cost at most this together.
inline constexpr std::size_t replyBudgetBytes = std::size_t{32} << 20;

class ReplyHold;
class WorkerReplies;

class ReplyBudget {
public:
    // One bookkeeping per worker, each running on its executor.
    ReplyBudget(std::size_t limitBytes, const std::vector<boost::asio::any_io_executor>& workers);
    ~ReplyBudget();
    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

    std::size_t limit() const { return limit_; }
    // What all holds hold now: never more than the limit.
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    // What the waiting holds ask for beyond what they hold.
    std::size_t wanted() const { return wanted_.load(std::memory_order_relaxed); }
    // How many holds it has shed since it was made.
    std::uint64_t sheds() const { return sheds_.load(std::memory_order_relaxed); }
    // The bookkeeping of worker `index`, for the holds made on its thread.
    WorkerReplies& worker(std::size_t index) { return *workers_.at(index); }

private:
    friend class WorkerReplies;
    friend class ReplyHold;
    // Takes `bytes` if they fit.
    bool take(std::size_t bytes);
    // Waiting holds would not all fit even if they got the room there is.
    bool isShort() const;
    // The worker holding the largest class of holds that may be shed:
    // the stuck ones, else (none anywhere) the waiting ones.
    WorkerReplies* workerToShed() const;
    void shedWhileShort();
    void continueShedding();
    // Offers room that came back to the holds waiting on other workers.
    void offerRoomElsewhere(const WorkerReplies* here);

    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> wanted_{0};
    std::atomic<std::size_t> waiters_{0};
    std::atomic<bool> shedding_{false};
    std::atomic<std::uint64_t> sheds_{0};
    std::vector<std::unique_ptr<WorkerReplies>> workers_;
};

// One worker's holds: touched on its thread only, but for what it
// publishes (its size classes, whether holds wait here).
class WorkerReplies {
public:
    WorkerReplies(ReplyBudget& budget, boost::asio::any_io_executor executor);
    WorkerReplies(const WorkerReplies&) = delete;
    WorkerReplies& operator=(const WorkerReplies&) = delete;

private:
    friend class ReplyHold;
    friend class ReplyBudget;
    // Only stuck and waiting holds are filed, each kind by size class.
    enum Kind { stuck = 0, waiting = 1, taking = 2 };
    void file(ReplyHold& hold);
    void unfile(ReplyHold& hold);
    // Sets what `hold` holds, its bytes counted and filed anew.
    void resize(ReplyHold& hold, std::size_t bytes);
    // Gives `bytes` back to the budget and offers the room to the waiting.
    void giveBack(std::size_t bytes);
    // Grants the holds waiting here, in order, what fits.
    void offerRoom();
    // Takes a waiting hold out of line, woken unless it is going.
    void stopWaiting(ReplyHold& hold, bool wake);
    void refile(ReplyHold& hold, Kind kind);
    void shed(ReplyHold& hold);
    // Sheds the largest holds here while the budget is short and no other
    // worker holds a larger class of the kind to shed.
    void shedHere();
    std::optional<Kind> kindToShedHere() const;
    // A round of shedding come here: sheds, then passes the round on.
    void shedLargest();
    std::uint64_t published(Kind kind) const { return published_[kind].load(std::memory_order_relaxed); }

    ReplyBudget& budget_;
    boost::asio::any_io_executor executor_;
    std::array<std::array<std::vector<ReplyHold*>, 64>, 2> byClass_;
    std::array<std::uint64_t, 2> classes_{};  // published_ is a copy for the others
    std::array<std::atomic<std::uint64_t>, 2> published_{};
    std::deque<ReplyHold*> waiting_;  // in the order they asked
    std::atomic<bool> hasWaiting_{false};
    std::atomic<bool> offerPosted_{false};
    std::uint64_t stalls_ = 0;  // orders this worker's holds by when they got stuck
};

// What one reply holds while it is sent, on the worker whose bookkeeping it
// joins. `shed` is called (on that worker) when the budget takes the hold
// back: the reply must end, its connection reset, and give its memory back.
class ReplyHold {
public:
    ReplyHold(WorkerReplies& replies, std::function<void()> shed);
    ~ReplyHold();
    ReplyHold(const ReplyHold&) = delete;
    ReplyHold& operator=(const ReplyHold&) = delete;

    // Holds `bytes` in all: at once where the budget has room (and no hold
    // on this worker waits before it), else once it has, holding what it
    // held meanwhile. False when the hold has been shed, before or while it
    // waited; it then holds nothing.
    boost::asio::awaitable<bool> holds(std::size_t bytes);
    // What it holds waits for a peer whose queue is full: until the hold
    // next changes, it may be shed (at once, if holds wait for room).
    void waitsForPeer();
    // Gives back what it holds past `bytes`.
    void keepsOnly(std::size_t bytes);

    std::size_t bytes() const { return bytes_; }
    bool shed() const { return shed_; }

private:
    friend class WorkerReplies;
    WorkerReplies& replies_;
    std::function<void()> onShed_;
    std::size_t bytes_ = 0;
    std::size_t asked_ = 0;  // while it waits
    std::size_t slot_ = 0;   // its place among its class's holds
    std::uint64_t since_ = 0;
    WorkerReplies::Kind kind_ = WorkerReplies::taking;
    bool shed_ = false;
    std::optional<boost::asio::steady_timer> wake_;  // cancelled when it may go on
};

} // namespace skarnveld
