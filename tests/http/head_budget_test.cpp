#include "http/head_budget.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace skarnveld {
namespace {
namespace asio = boost::asio;

TEST(WorkerHoldingMost, IsTheWorkerWithTheHighestClass) {
    struct Case {
        std::vector<std::uint64_t> classSets;
        std::optional<std::size_t> most;
    } cases[] = {
        {{}, std::nullopt},
        {{0, 0}, std::nullopt},
        {{0b1, 0b100}, 1},
        {{std::uint64_t{1} << 20, (std::uint64_t{1} << 19) | 0b1111}, 0},
        {{0, std::uint64_t{1} << 63, std::uint64_t{1} << 62}, 1},
        {{0b110, 0b100}, 0},  // the first of equals
    };
    for (const auto& c : cases) EXPECT_EQ(workerHoldingMost(c.classSets), c.most);
}

TEST(SizeClassOf, HoldsOfOneClassDifferByLessThanTwice) {
    struct Case {
        std::size_t bytes;
        int sizeClass;
    } cases[] = {{1, 0}, {2, 1}, {3, 1}, {4095, 11}, {4096, 12}, {std::size_t{1} << 20, 20}, {(std::size_t{2} << 20) - 1, 20}};
    for (const auto& c : cases) EXPECT_EQ(sizeClassOf(c.bytes), c.sizeClass) << c.bytes;
}

// Two workers, driven by this thread: a handler runs only inside its own
// worker's poll().
struct TwoWorkers {
    asio::io_context contexts[2];
    asio::executor_work_guard<asio::io_context::executor_type> guards[2] = {
        asio::make_work_guard(contexts[0]), asio::make_work_guard(contexts[1])};

    std::vector<asio::any_io_executor> executors() {
        return {contexts[0].get_executor(), contexts[1].get_executor()};
    }
    // Runs `work` on worker `index`, after what was posted there before it.
    // The handler owns what it touches: if it has not run when this gives
    // up, a later settle() may still run it.
    template <class Work>
    void runOn(std::size_t index, Work work) {
        auto done = std::make_shared<bool>(false);
        asio::post(contexts[index], [done, work = std::move(work)]() mutable {
            work();
            *done = true;
        });
        for (int i = 0; i < 100 && !*done; ++i) contexts[index].poll_one();
        ASSERT_TRUE(*done);
    }
    // Runs what is posted to either until neither has anything left.
    void settle() {
        for (int round = 0; round < 100; ++round)
            if (contexts[0].poll() + contexts[1].poll() == 0) return;
        ADD_FAILURE() << "the workers did not settle";
    }
};

TEST(HeadBudget, ShedsTheLargestHoldsOnTheirOwnWorkersUntilTheBudgetFits) {
    constexpr std::size_t KiB = 1024;
    struct Hold {
        std::size_t worker;
        std::size_t bytes;
        bool shed;
    };
    struct Case {
        std::string name;
        std::size_t limit;
        std::vector<Hold> holds;  // made in this order; the last one takes the budget over
    } cases[] = {
        {"the largest is elsewhere, not the one that grew", 100 * KiB,
         {{0, 10 * KiB, false}, {1, 60 * KiB, true}, {0, 20 * KiB, false}, {0, 30 * KiB, false}}},
        {"the one that grew is the largest", 100 * KiB, {{0, 10 * KiB, false}, {1, 20 * KiB, false}, {0, 90 * KiB, true}}},
        {"one shed is not enough", 100 * KiB,
         {{0, 60 * KiB, true}, {1, 30 * KiB, false}, {1, 20 * KiB, false}, {1, 80 * KiB, true}}},
        {"one by one", 25 * KiB, {{0, 40 * KiB, true}, {1, 20 * KiB, true}, {0, 10 * KiB, false}}},
        {"a hold alone over the budget", 16 * KiB, {{1, 4 * KiB, false}, {0, 17 * KiB, true}}},
        {"exactly full is not over", 100 * KiB, {{0, 50 * KiB, false}, {1, 50 * KiB, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoWorkers workers;
        HeadBudget budget(c.limit, workers.executors());
        struct Seen {
            int sheds = 0;
            bool onItsWorker = true;
        };
        std::vector<Seen> seen(c.holds.size());
        std::vector<std::unique_ptr<HeadHold>> holds;
        // Each made and grown on its worker; the sheds other workers are
        // asked for wait there until all have grown.
        for (std::size_t i = 0; i < c.holds.size(); ++i) {
            std::size_t index = c.holds[i].worker;
            auto executor = workers.contexts[index].get_executor();
            workers.runOn(index, [&, i, index, executor] {
                holds.push_back(std::make_unique<HeadHold>(budget.worker(index), [&seen, i, executor] {
                    ++seen[i].sheds;
                    seen[i].onItsWorker = seen[i].onItsWorker && executor.running_in_this_thread();
                }));
                holds.back()->holds(c.holds[i].bytes);
            });
        }
        workers.settle();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < c.holds.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(holds[i]->shed(), c.holds[i].shed);
            EXPECT_EQ(seen[i].sheds, c.holds[i].shed ? 1 : 0);
            EXPECT_TRUE(seen[i].onItsWorker);
            if (!c.holds[i].shed) kept += c.holds[i].bytes;
        }
        EXPECT_EQ(budget.held(), kept);
        // A shed hold counts no more, whatever its head does next.
        for (std::size_t i = 0; i < c.holds.size(); ++i)
            if (c.holds[i].shed) holds[i]->holds(c.holds[i].bytes * 2);
        EXPECT_EQ(budget.held(), kept);
        holds.clear();
        EXPECT_EQ(budget.held(), 0u);
    }
}

// A hold that shrinks, or goes, before its worker gets to the shed leaves
// the others alone once the budget fits.
TEST(HeadBudget, ShedsNothingOnceTheBudgetFitsAgainBeforeTheWorkerGetsToIt) {
    TwoWorkers workers;
    HeadBudget budget(100 * 1024, workers.executors());
    int sheds = 0;
    auto large = std::make_unique<HeadHold>(budget.worker(1), [&sheds] { ++sheds; });
    HeadHold small(budget.worker(0), [&sheds] { ++sheds; });
    workers.runOn(1, [&] { large->holds(80 * 1024); });
    workers.runOn(0, [&] { small.holds(30 * 1024); });  // over: worker 1 is asked to shed
    large.reset();                                     // its head ended meanwhile
    workers.settle();
    EXPECT_EQ(sheds, 0);
    EXPECT_FALSE(small.shed());
    EXPECT_EQ(budget.held(), 30u * 1024);
}

} // namespace
} // namespace skarnveld
