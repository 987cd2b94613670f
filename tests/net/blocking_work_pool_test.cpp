// The blocking-work pool in-process, with work that finishes only when the
// test opens its gate: when threads are made and when they end, how many run
// at once and in which order the rest start, what happens when the pool goes
// with work left, and that each answer reaches the asking context on that
// context's own thread.

#include "net/blocking_work_pool.hpp"

#include "net/posted_result.hpp"
#include "support/gated_calls.hpp"
#include "support/run_context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace skarnveld {

using Counts = BlockingWorkPool::Counts;
static void PrintTo(const Counts& counts, std::ostream* out) {
    *out << "{threads " << counts.threads << ", idle " << counts.idle << "}";
}

namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::GatedCalls;

#ifndef _WIN32
// Counts the pool threads that have ended. Work marks the thread it runs
// on, and a thread-local object counts that thread when it ends: after the
// pool's own count has dropped, when nothing of the pool runs there any more.
// (MinGW frees a thread's thread-local storage before it runs such an
// object's destructor, so on Windows this would write to freed memory.)
class ThreadEnds {
public:
    static void markThisThread(std::shared_ptr<ThreadEnds> ends) { mark.ends = std::move(ends); }

    // Whether `count` marked threads ended within 10 s.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return ended_ >= count; });
    }

private:
    struct Mark {
        std::shared_ptr<ThreadEnds> ends;
        ~Mark() {
            if (!ends) return;
            std::lock_guard lock(ends->mutex_);
            ++ends->ended_;
            ends->changed_.notify_all();
        }
    };
    static thread_local Mark mark;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t ended_ = 0;
};
thread_local ThreadEnds::Mark ThreadEnds::mark;
#else
class ThreadEnds {
public:
    static void markThisThread(std::shared_ptr<ThreadEnds>) {}
};
#endif

// What a piece of work hands back, and where its waiter went on.
struct Answer {
    std::string name;
    bool opened = false;  // its gate opened: it ran to its end
    std::thread::id ranOn;
};
struct Outcome {
    Answer answer;
    std::thread::id resumedOn;
};
using Slot = std::shared_ptr<std::optional<Outcome>>;

// Work that passes `name`'s gate and answers with its name.
class GatedWork final : public BlockingWorkPool::Work {
public:
    GatedWork(std::shared_ptr<GatedCalls> gates, std::string name, PostedResult<Answer> wait,
              std::shared_ptr<ThreadEnds> ends)
        : gates_(std::move(gates)), name_(std::move(name)), wait_(std::move(wait)), ends_(std::move(ends)) {}

    void run() override {
        if (ends_) ThreadEnds::markThisThread(ends_);
        bool opened = gates_->pass(name_).opened;
        std::move(wait_).post(Answer{name_, opened, std::this_thread::get_id()});
    }
    void fail(std::error_code) override { std::move(wait_).post(Answer{name_ + ": no thread", false, {}}); }

private:
    std::shared_ptr<GatedCalls> gates_;
    std::string name_;
    PostedResult<Answer> wait_;
    std::shared_ptr<ThreadEnds> ends_;
};

// Hands work named `name` to the pool for a coroutine on `context`, whose
// answer lands in the returned slot.
Slot startWork(asio::io_context& context, BlockingWorkPool& pool, const std::shared_ptr<GatedCalls>& gates,
               std::string name, std::shared_ptr<ThreadEnds> ends = nullptr) {
    PostedResult<Answer> wait(context.get_executor());
    pool.submit(std::make_shared<GatedWork>(gates, std::move(name), wait, std::move(ends)));
    auto slot = std::make_shared<std::optional<Outcome>>();
    asio::co_spawn(
        context,
        [](PostedResult<Answer> wait, Slot slot) -> asio::awaitable<void> {
            Answer answer = co_await wait.get();
            *slot = Outcome{std::move(answer), std::this_thread::get_id()};
        }(wait, slot),
        asio::detached);
    return slot;
}

using testing::runReady;
void runUntilFilled(asio::io_context& context, const std::vector<Slot>& slots) {
    testing::runUntilFilled(context, slots);
}

// The pool's counts once they are `want`, or as they are after 10 s.
Counts countsBecome(const BlockingWorkPool& pool, Counts want) {
    auto until = Clock::now() + 10s;
    Counts counts = pool.counts();
    while (!(counts == want) && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
        counts = pool.counts();
    }
    return counts;
}

TEST(BlockingWorkPool, AtMostTheCapRunAtOnceTheRestInOrderWhileTheAskingContextRunsOn) {
    auto gates = std::make_shared<GatedCalls>();
    asio::io_context context;
    BlockingWorkPool pool(2, 60s);
    const std::vector<std::string> names{"a", "b", "c", "d"};
    std::vector<Slot> slots;
    for (const auto& name : names) slots.push_back(startWork(context, pool, gates, name));
    runReady(context);
    ASSERT_TRUE(gates->waitForStarts(2));
    EXPECT_EQ(countsBecome(pool, {2, 0}), (Counts{2, 0}));

    // Both threads are held; the context that asked is not.
    // The handler owns its flag: one left queued touches nothing freed.
    auto ran = std::make_shared<bool>(false);
    asio::post(context, [ran] { *ran = true; });
    runReady(context);
    EXPECT_TRUE(*ran);
    for (const auto& slot : slots) EXPECT_FALSE(*slot);
    EXPECT_EQ(gates->started().size(), 2u) << "a third ran beside two that were held";

    gates->open("a");
    ASSERT_TRUE(gates->waitForStarts(3)) << "the queued work did not start when a thread was free";
    gates->open("b");
    ASSERT_TRUE(gates->waitForStarts(4));
    gates->open("c");
    gates->open("d");
    runUntilFilled(context, slots);

    auto started = gates->started();
    ASSERT_EQ(started.size(), 4u);
    EXPECT_EQ(std::set<std::string>(started.begin(), started.begin() + 2), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(started[2], "c");  // the oldest queued work is taken first
    EXPECT_EQ(started[3], "d");
    EXPECT_EQ(gates->mostAtOnce(), 2);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(*slots[i]);
        const Outcome& outcome = **slots[i];
        EXPECT_EQ(outcome.answer.name, names[i]);
        EXPECT_TRUE(outcome.answer.opened);
        EXPECT_NE(outcome.answer.ranOn, std::this_thread::get_id()) << "the work ran on the asking thread";
        EXPECT_EQ(outcome.resumedOn, std::this_thread::get_id()) << "the answer went on elsewhere than the asking context";
    }
}

TEST(BlockingWorkPool, AnIdleThreadTakesTheNextWorkAndWorkThatFindsNoneFreeGetsANewOne) {
    auto gates = std::make_shared<GatedCalls>();
    asio::io_context context;
    BlockingWorkPool pool(4, 60s);
    gates->open("first");
    gates->open("second");
    auto first = startWork(context, pool, gates, "first");
    runUntilFilled(context, {first});
    ASSERT_TRUE(*first);
    EXPECT_EQ(countsBecome(pool, {1, 1}), (Counts{1, 1}));

    auto second = startWork(context, pool, gates, "second");
    runUntilFilled(context, {second});
    ASSERT_TRUE(*second);
    EXPECT_EQ((*second)->answer.ranOn, (*first)->answer.ranOn) << "not the idle thread";
    EXPECT_EQ(countsBecome(pool, {1, 1}), (Counts{1, 1})) << "a thread was made though one was idle";

    // Two at once, the second perhaps before the idle thread has woken for
    // the first: neither waits behind the other while the cap allows more.
    auto held = startWork(context, pool, gates, "held");
    auto beside = startWork(context, pool, gates, "beside");
    ASSERT_TRUE(gates->waitForStarts(4)) << "work waited behind held work though the cap allowed another thread";
    EXPECT_EQ(countsBecome(pool, {2, 0}), (Counts{2, 0}));
    gates->open("held");
    gates->open("beside");
    runUntilFilled(context, {held, beside});
    ASSERT_TRUE(*held && *beside);
    EXPECT_TRUE((*held)->answer.opened && (*beside)->answer.opened);
}

TEST(BlockingWorkPool, AThreadEndsAfterTheIdleLimitAndLaterWorkGetsANewOne) {
    auto gates = std::make_shared<GatedCalls>();
    asio::io_context context;
    BlockingWorkPool pool(2, 50ms);
    gates->open("early");
    gates->open("late");
    auto early = startWork(context, pool, gates, "early");
    runUntilFilled(context, {early});
    ASSERT_TRUE(*early);
    EXPECT_EQ(countsBecome(pool, {0, 0}), (Counts{0, 0}));

    auto late = startWork(context, pool, gates, "late");
    runUntilFilled(context, {late});
    ASSERT_TRUE(*late);
    EXPECT_TRUE((*late)->answer.opened);
}

TEST(BlockingWorkPool, WorkLeftWhenThePoolGoesStillRunsAndAnswers) {
    auto gates = std::make_shared<GatedCalls>();
    asio::io_context context;
    Slot running;
    Slot queued;
    {
        BlockingWorkPool pool(1, 60s);
        running = startWork(context, pool, gates, "running");
        queued = startWork(context, pool, gates, "queued");
        ASSERT_TRUE(gates->waitForStarts(1));
    }
    // A pool that waited for its work on the way out would have waited out
    // the shut gate, and the work would say so.
    gates->open("running");
    gates->open("queued");
    runUntilFilled(context, {running, queued});
    for (const auto& [slot, name] : {std::pair{running, "running"}, std::pair{queued, "queued"}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(*slot);
        EXPECT_EQ((*slot)->answer.name, name);
        EXPECT_TRUE((*slot)->answer.opened);
    }
    EXPECT_EQ(gates->started(), (std::vector<std::string>{"running", "queued"}));
}

#ifndef _WIN32
TEST(BlockingWorkPool, OnceThePoolHasGoneItsThreadsEndWithTheQueueNotAfterTheIdleLimit) {
    auto gates = std::make_shared<GatedCalls>();
    auto ends = std::make_shared<ThreadEnds>();
    asio::io_context context;
    gates->open("idle");
    std::vector<Slot> slots;
    {
        BlockingWorkPool pool(4, 1h);
        slots.push_back(startWork(context, pool, gates, "idle", ends));
        runUntilFilled(context, slots);
        ASSERT_TRUE(*slots[0]);
        ASSERT_EQ(countsBecome(pool, {1, 1}), (Counts{1, 1}));
        slots.push_back(startWork(context, pool, gates, "busy", ends));
        ASSERT_TRUE(gates->waitForStarts(2));
        ASSERT_EQ(countsBecome(pool, {1, 0}), (Counts{1, 0}));
        slots.push_back(startWork(context, pool, gates, "busy too", ends));
        ASSERT_TRUE(gates->waitForStarts(3));
        ASSERT_EQ(countsBecome(pool, {2, 0}), (Counts{2, 0}));
        gates->open("busy");
        runUntilFilled(context, {slots[1]});
        ASSERT_EQ(countsBecome(pool, {2, 1}), (Counts{2, 1}));
    }
    // One thread idle, one still at work when the pool went.
    EXPECT_TRUE(ends->waitFor(1)) << "the idle thread stayed for its idle limit";
    gates->open("busy too");
    runUntilFilled(context, slots);
    ASSERT_TRUE(*slots[2]);
    EXPECT_TRUE(ends->waitFor(2)) << "the working thread stayed for its idle limit after its work";
}
#endif

} // namespace
} // namespace skarnveld
