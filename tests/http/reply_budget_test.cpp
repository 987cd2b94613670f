#include "http/reply_budget.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace skarnveld {
namespace {
namespace asio = boost::asio;

// Two workers, driven by this thread: a handler runs only inside its own
// worker's poll().
struct TwoWorkers {
    asio::io_context contexts[2];
    asio::executor_work_guard<asio::io_context::executor_type> guards[2] = {
        asio::make_work_guard(contexts[0]), asio::make_work_guard(contexts[1])};

    std::vector<asio::any_io_executor> executors() {
        return {contexts[0].get_executor(), contexts[1].get_executor()};
    }
    // Runs what is posted to either until neither has anything left.
    void settle() {
        for (int round = 0; round < 100; ++round)
            if (contexts[0].poll() + contexts[1].poll() == 0) return;
        ADD_FAILURE() << "the workers did not settle";
    }
};

// What a reply does with its hold, in the order of the table.
struct Step {
    enum What { ask, stuck, keepNone } what;
    char hold;           // its name; a hold is made on its first step
    std::size_t worker;  // where the hold lives
    std::size_t bytes = 0;   // asked for, in all
    bool deferred = false;   // queued on its worker, to run with what comes after
};

struct Outcome {
    char hold;
    bool shed;
    std::size_t bytes;  // held at the end
};

TEST(ReplyBudget, WaitsForRoomAndShedsTheLargestStuckHold) {
    constexpr std::size_t KiB = 1024;
    using enum Step::What;
    struct Case {
        std::string name;
        std::size_t limit;
        std::vector<Step> steps;
        std::vector<Outcome> outcomes;
    } cases[] = {
        {"room for all",
         100 * KiB,
         {{ask, 'a', 0, 40 * KiB}, {stuck, 'a', 0}, {ask, 'b', 1, 60 * KiB}, {stuck, 'b', 1}},
         {{'a', false, 40 * KiB}, {'b', false, 60 * KiB}}},
        {"the asker waits; the largest stuck hold, elsewhere, goes",
         100 * KiB,
         {{ask, 'a', 0, 30 * KiB}, {stuck, 'a', 0}, {ask, 'b', 1, 60 * KiB}, {stuck, 'b', 1}, {ask, 'c', 0, 40 * KiB}},
         {{'a', false, 30 * KiB}, {'b', true, 0}, {'c', false, 40 * KiB}}},
        {"of equal stuck holds, the one stuck the longest goes",
         100 * KiB,
         {{ask, 'a', 0, 40 * KiB}, {ask, 'b', 0, 40 * KiB}, {stuck, 'b', 0}, {stuck, 'a', 0}, {ask, 'c', 0, 40 * KiB}},
         {{'a', false, 40 * KiB}, {'b', true, 0}, {'c', false, 40 * KiB}}},
        {"a hold its peer is taking is not shed: the asker waits for its room",
         100 * KiB,
         {{ask, 'a', 0, 60 * KiB}, {ask, 'b', 0, 40 * KiB}, {stuck, 'b', 0}, {ask, 'c', 0, 60 * KiB},
          {keepNone, 'a', 0}},
         {{'a', false, 0}, {'b', true, 0}, {'c', false, 60 * KiB}}},
        {"nothing stuck: the asker waits until room comes back",
         100 * KiB,
         {{ask, 'a', 1, 80 * KiB}, {ask, 'b', 0, 40 * KiB}, {keepNone, 'a', 1}},
         {{'a', false, 0}, {'b', false, 40 * KiB}}},
        {"a hold that gets stuck while another waits is shed then",
         100 * KiB,
         {{ask, 'a', 0, 60 * KiB}, {ask, 'b', 1, 40 * KiB}, {ask, 'c', 0, 40 * KiB}, {stuck, 'b', 1}},
         {{'a', false, 60 * KiB}, {'b', true, 0}, {'c', false, 40 * KiB}}},
        {"a waiting hold is not shed while a stuck one can be, though it holds more",
         100 * KiB,
         {{ask, 'w', 0, 40 * KiB}, {stuck, 'w', 0}, {ask, 's', 1, 30 * KiB}, {stuck, 's', 1}, {ask, 'w', 0, 80 * KiB}},
         {{'w', false, 80 * KiB}, {'s', true, 0}}},
        {"when every hold waits, the largest waiting one goes",
         100 * KiB,
         {{ask, 'x', 0, 60 * KiB}, {stuck, 'x', 0}, {ask, 'y', 1, 30 * KiB}, {stuck, 'y', 1},
          {ask, 'x', 0, 80 * KiB, true}, {ask, 'y', 1, 50 * KiB}},
         {{'x', true, 0}, {'y', false, 50 * KiB}}},
        {"room that comes back before the shed gets there sheds nothing",
         100 * KiB,
         {{ask, 'l', 1, 80 * KiB}, {stuck, 'l', 1}, {keepNone, 'l', 1, 0, true}, {ask, 's', 0, 30 * KiB}},
         {{'l', false, 0}, {'s', false, 30 * KiB}}},
        {"a hold larger than the budget can never fit: it ends alone",
         100 * KiB,
         {{ask, 'a', 0, 50 * KiB}, {stuck, 'a', 0}, {ask, 'b', 1, 101 * KiB}},
         {{'a', false, 50 * KiB}, {'b', true, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoWorkers workers;
        ReplyBudget budget(c.limit, workers.executors());
        struct Seen {
            std::unique_ptr<ReplyHold> hold;
            std::size_t worker = 0;
            int sheds = 0;
            bool onItsWorker = true;
            int asking = 0;  // asks not yet answered
            std::size_t most = 0;
        };
        std::map<char, Seen> seen;
        std::size_t mostHeld = 0;
        for (const auto& step : c.steps) {
            auto& s = seen[step.hold];
            auto run = [&, step] {
                if (!s.hold) {
                    s.worker = step.worker;
                    auto executor = workers.contexts[step.worker].get_executor();
                    s.hold = std::make_unique<ReplyHold>(budget.worker(step.worker), [&s, executor] {
                        ++s.sheds;
                        s.onItsWorker = s.onItsWorker && executor.running_in_this_thread();
                    });
                }
                switch (step.what) {
                case ask:
                    ++s.asking;
                    asio::co_spawn(
                        workers.contexts[step.worker],
                        [&s, &budget, &mostHeld, bytes = step.bytes]() -> asio::awaitable<void> {
                            co_await s.hold->holds(bytes);
                            mostHeld = std::max(mostHeld, budget.held());
                            --s.asking;
                        },
                        asio::detached);
                    break;
                case stuck:
                    s.hold->waitsForPeer();
                    break;
                case keepNone:
                    s.hold->keepsOnly(0);
                    break;
                }
            };
            asio::post(workers.contexts[step.worker], run);
            // Each step runs on its worker after what was queued there
            // before it; a deferred one also waits for the next step.
            if (!step.deferred)
                for (int i = 0; i < 100 && workers.contexts[step.worker].poll_one() > 0;) ++i;
        }
        workers.settle();
        EXPECT_LE(mostHeld, c.limit);
        std::size_t kept = 0;
        for (const auto& outcome : c.outcomes) {
            SCOPED_TRACE(outcome.hold);
            const auto& s = seen.at(outcome.hold);
            EXPECT_EQ(s.hold->shed(), outcome.shed);
            EXPECT_EQ(s.sheds, outcome.shed ? 1 : 0);
            EXPECT_TRUE(s.onItsWorker);
            EXPECT_EQ(s.asking, 0) << "an ask still waits";
            EXPECT_EQ(s.hold->bytes(), outcome.bytes);
            kept += outcome.bytes;
        }
        EXPECT_EQ(budget.held(), kept);
        EXPECT_EQ(budget.wanted(), 0u);
        // Holds go on their own workers, the way their connections end.
        for (auto& [name, s] : seen) {
            asio::post(workers.contexts[s.worker], [&s] { s.hold.reset(); });
            workers.settle();
        }
        EXPECT_EQ(budget.held(), 0u);
    }
}

// Holds that wait on one worker are granted in the order they asked, as
// room comes back on another.
TEST(ReplyBudget, WaitingHoldsAreGrantedInTheOrderTheyAsked) {
    TwoWorkers workers;
    ReplyBudget budget(100, workers.executors());
    std::vector<int> granted;
    ReplyHold large(budget.worker(1), [] {});
    std::vector<std::unique_ptr<ReplyHold>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<ReplyHold>(budget.worker(0), [] {}));
    auto ask = [&](ReplyHold& hold, std::size_t bytes, int name) {
        return [&hold, bytes, name, &granted]() -> asio::awaitable<void> {
            if (co_await hold.holds(bytes)) granted.push_back(name);
        };
    };
    asio::co_spawn(workers.contexts[1], ask(large, 100, 9), asio::detached);
    workers.settle();
    for (int i = 0; i < 3; ++i) asio::co_spawn(workers.contexts[0], ask(*waiting[i], 40, i), asio::detached);
    workers.settle();
    EXPECT_EQ(granted, std::vector<int>{9});  // none stuck: they wait for the room
    asio::post(workers.contexts[1], [&] { large.keepsOnly(50); });
    workers.settle();
    EXPECT_EQ(granted, (std::vector<int>{9, 0}));  // 40 of the 50 free: the second does not fit yet
    asio::post(workers.contexts[1], [&] { large.keepsOnly(0); });
    workers.settle();
    EXPECT_EQ(granted, (std::vector<int>{9, 0, 1}));
    EXPECT_EQ(budget.wanted(), 40u);
    asio::post(workers.contexts[0], [&] { waiting[0]->keepsOnly(0); });
    workers.settle();
    EXPECT_EQ(granted, (std::vector<int>{9, 0, 1, 2}));
    EXPECT_EQ(budget.held(), 80u);
    EXPECT_EQ(budget.sheds(), 0u);
    waiting.clear();
}

} // namespace
} // namespace skarnveld
