#include "http/descriptor_reserve.hpp"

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
using std::chrono::milliseconds;

TEST(DescriptorReserveFor, NewcomerLookupsAndFourPerWorkerButAQuarterOfTheLimitAtMost) {
    struct Case {
        std::size_t limit, workers, reserve;
    } cases[] = {
        {20000, 1, 40}, {20000, 15, 96}, {1 << 20, 64, 292}, {256, 15, 64}, {256, 2, 44}, {64, 15, 16}, {0, 4, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(descriptorReserveFor(c.limit, c.workers), c.reserve) << c.limit << " with " << c.workers;
}

TEST(WorkerWaitingLongest, IsTheWorkerWhoseConnectionBeganWaitingFirst) {
    struct Case {
        std::vector<WaitClock::rep> since;
        std::optional<std::size_t> longest;
    } cases[] = {
        {{}, std::nullopt},
        {{nobodyWaits, nobodyWaits}, std::nullopt},
        {{50, 20, 30}, 1},
        {{nobodyWaits, 7}, 1},
        {{-5, 0}, 0},
        {{9, 3, 3}, 1},  // the first of equals
    };
    for (const auto& c : cases) EXPECT_EQ(workerWaitingLongest(c.since), c.longest);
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
    void settle() {
        for (int round = 0; round < 100; ++round)
            if (contexts[0].poll() + contexts[1].poll() == 0) return;
        ADD_FAILURE() << "the workers did not settle";
    }
};

const WaitClock::time_point start = WaitClock::now();
WaitClock::time_point at(int ms) { return start + milliseconds(ms); }

// Connections waiting for a request on two workers, and the descriptors of
// connections that are not (bridges, replies under way), which are only
// counted. Each shed, as a real one does, closes its connection there and
// then, and the count drops.
struct Scene {
    TwoWorkers workers;
    std::size_t count = 0;
    DescriptorReserve reserve;
    struct Waiting {
        std::unique_ptr<IdleHold> hold;
        bool onItsWorker = true;
        bool counted = true;
    };
    std::vector<Waiting> waiting;
    std::vector<std::size_t> shedOrder;

    Scene(std::optional<std::size_t> limit, std::size_t reserveSize)
        : reserve(limit, reserveSize, workers.executors(), [this] { return count; }) {}

    // A connection on `worker` that began waiting at `since`.
    void wait(std::size_t worker, WaitClock::time_point since) {
        std::size_t index = waiting.size();
        waiting.emplace_back();
        auto executor = workers.contexts[worker].get_executor();
        workers.runOn(worker, [&, index, worker, since, executor] {
            ++count;
            waiting[index].hold = std::make_unique<IdleHold>(
                reserve.worker(worker),
                [this, index, executor] {
                    waiting[index].onItsWorker = executor.running_in_this_thread();
                    waiting[index].counted = false;
                    --count;
                    shedOrder.push_back(index);
                },
                since);
        });
    }
    // A connection arrives on `worker`.
    void arrive(std::size_t worker) {
        workers.runOn(worker, [&, worker] {
            ++count;
            reserve.worker(worker).connectionStarted();
        });
        workers.settle();
    }
};

TEST(DescriptorReserve, PastTheThresholdTheLongestWaitingGoFirstWhicheverWorkerHoldsThem) {
    struct Hold {
        std::size_t worker;
        int since;  // ms
    };
    struct Case {
        std::string name;
        std::size_t limit, reserve, busy;  // busy: bridges' and replies' descriptors, counted only
        std::vector<Hold> waiting;
        std::size_t arrivesOn;
        std::vector<std::size_t> shed;  // indices into `waiting`, in the order shed
    } cases[] = {
        {"below the threshold nothing goes", 100, 10, 50, {{0, 100}, {1, 200}}, 0, {}},
        {"exactly at the threshold is not over", 20, 5, 12, {{0, 100}, {1, 200}}, 1, {}},
        {"one over: the longest waiting, on the other worker", 20, 5, 12, {{0, 200}, {1, 100}, {0, 300}}, 0, {1}},
        {"in the order they began waiting, across workers", 20, 5, 10,
         {{0, 200}, {1, 100}, {1, 300}, {0, 400}, {1, 500}, {0, 600}, {1, 700}}, 1, {1, 0, 2}},
        {"within the slack of the longest waiting, the arrival's worker sheds its own", 20, 5, 12,
         {{1, 100}, {0, 105}, {0, 400}}, 0, {1}},
        {"far over: the arrival's worker first; bridges and replies never", 20, 5, 40, {{0, 200}, {1, 100}}, 0,
         {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(c.limit, c.reserve);
        scene.count = c.busy;
        for (const auto& hold : c.waiting) scene.wait(hold.worker, at(hold.since));
        scene.arrive(c.arrivesOn);
        EXPECT_EQ(scene.shedOrder, c.shed);
        for (std::size_t i = 0; i < scene.waiting.size(); ++i) {
            SCOPED_TRACE(i);
            bool shed = std::find(c.shed.begin(), c.shed.end(), i) != c.shed.end();
            EXPECT_EQ(scene.waiting[i].hold->shed(), shed);
            EXPECT_TRUE(scene.waiting[i].onItsWorker);
        }
        EXPECT_EQ(scene.reserve.shedSoFar(), c.shed.size());
        // The holds that go now leave the bookkeeping with nothing to
        // shed later, shed or not.
        for (std::size_t i = 0; i < scene.waiting.size(); ++i)
            scene.workers.runOn(c.waiting[i].worker, [&, i] { scene.waiting[i].hold.reset(); });
        scene.arrive(c.arrivesOn);
        EXPECT_EQ(scene.shedOrder, c.shed);
    }
}

// A connection whose request head completes before its worker gets to the
// round is not shed: the next longest waiting goes in its place.
TEST(DescriptorReserve, AConnectionWhoseRequestCameBeforeTheRoundIsNotShed) {
    Scene scene(20, 5);
    scene.count = 12;
    scene.wait(1, at(100));
    scene.wait(1, at(200));
    scene.wait(0, at(300));
    scene.workers.runOn(0, [&] {
        ++scene.count;
        scene.reserve.worker(0).connectionStarted();  // over: worker 1 is asked to shed
    });
    scene.waiting[0].hold.reset();  // its request came meanwhile, on worker 1
    scene.workers.settle();
    EXPECT_EQ(scene.shedOrder, (std::vector<std::size_t>{1}));
}

// Once half the reserve is gone, an arrival's worker sheds its own at once
// without waiting for the worker that holds the longest waiting, which may
// get no turn for a while; until then, it leaves that to the round.
TEST(DescriptorReserve, RunningShortAnArrivalsWorkerShedsItsOwnWithoutWaitingForTheRound) {
    Scene scene(20, 6);  // threshold 14; half the reserve gone past 17
    scene.count = 13;
    scene.wait(1, at(100));
    scene.wait(0, at(400));
    scene.wait(0, at(500));
    scene.workers.runOn(0, [&] {
        scene.count += 2;  // 18: over, and short
        scene.reserve.worker(0).connectionStarted();
    });
    EXPECT_EQ(scene.shedOrder, (std::vector<std::size_t>{1})) << "worker 0 waited for the round";
    scene.workers.settle();  // worker 1 gets its turn
    EXPECT_EQ(scene.shedOrder, (std::vector<std::size_t>{1, 0, 2}));

    Scene notShort(20, 6);
    notShort.count = 13;
    notShort.wait(1, at(100));
    notShort.wait(0, at(400));
    notShort.workers.runOn(0, [&] {
        notShort.count += 1;  // 16: over, not short
        notShort.reserve.worker(0).connectionStarted();
    });
    EXPECT_TRUE(notShort.shedOrder.empty()) << "worker 0 shed its own before the longest waiting";
    notShort.workers.settle();
    EXPECT_EQ(notShort.shedOrder, (std::vector<std::size_t>{0, 1}));
}

// An accept that failed for lack of descriptors means the system has none,
// whatever the count says (descriptors it does not see): the whole reserve
// is shed, not more, and what cannot be shed is not owed to later arrivals.
TEST(DescriptorReserve, AFailedAcceptShedsTheWholeReserveEvenWhereTheCountSeesRoom) {
    struct Case {
        std::string name;
        std::optional<std::size_t> limit;
        std::size_t busy;
        std::size_t waiting;  // alternately on the two workers, in order
        bool roomComing;
        std::size_t shed;
    } cases[] = {
        {"the count sees room", 100, 40, 10, true, 4},
        {"the count is over", 100, 93, 6, true, 4},  // 99 in use: 3 for the count, 1 owed
        {"fewer waiting than the reserve", 100, 40, 2, true, 2},
        {"nobody waiting", 100, 90, 0, false, 0},
        {"no limit known", std::nullopt, 40, 10, true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(c.limit, 4);
        scene.count = c.busy;
        for (std::size_t i = 0; i < c.waiting; ++i) scene.wait(i % 2, at(100 * static_cast<int>(i)));
        EXPECT_EQ(scene.reserve.shedForNewcomer(), c.roomComing);
        scene.workers.settle();
        std::vector<std::size_t> oldestFirst;
        for (std::size_t i = 0; i < c.shed; ++i) oldestFirst.push_back(i);
        EXPECT_EQ(scene.shedOrder, oldestFirst);
        // A later arrival below the threshold sheds nothing more.
        if (c.busy + c.waiting - c.shed + 2 <= 96) {
            scene.wait(0, at(5000));
            scene.arrive(1);
            EXPECT_EQ(scene.shedOrder.size(), c.shed);
        }
    }
}

// What the process holds beside its count (listeners, event queues) counts
// towards the limit too.
TEST(DescriptorReserve, WhatWasOpenBesidesTheCountWhenServingBeganCountsToo) {
    Scene scene(100, 10);
    scene.count = 20;
    scene.reserve.openBesidesCounted(85);  // 65 not counted
    EXPECT_EQ(scene.reserve.inUse(), 85u);
    EXPECT_EQ(scene.reserve.roomBeforeReserve(), 5u);
    scene.wait(0, at(100));
    scene.wait(1, at(200));
    scene.count += 3;
    scene.arrive(0);  // 91 in use: one over
    EXPECT_EQ(scene.shedOrder, (std::vector<std::size_t>{0}));
    EXPECT_EQ(scene.reserve.roomBeforeReserve(), 0u);
}

} // namespace
} // namespace skarnveld
