// The listing pool in-process, with a stand-in builder that a test can hold
// at a gate: which waiter gets which page, that a folder that cannot be read
// gives its waiter the error, which thread closes each folder, which
// requests share one build and one page, and that a build whose waiters have
// all left before it started never starts. How many build at once and in
// which order is the pool's own (tests/net/blocking_work_pool_test.cpp).

#include "front/listing_threads.hpp"

#include "support/gated_calls.hpp"
#include "support/run_context.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::GatedCalls;

// A time long past, so that a page of a folder of this time is handed on.
constexpr std::int64_t settledTime = 1'000'000'000;

// Folders of a temporary folder, each opened under a name the stand-in
// builder knows it by, noting where and when each handle is closed.
class Folders {
public:
    // Opens a new handle on the folder `name` (made on first use).
    std::shared_ptr<const OpenFile> open(const std::string& name) {
        std::error_code ec;
        auto path = base_.path() / name;
        if (!std::filesystem::exists(path)) base_.makeFolder(name);
        std::shared_ptr<OpenFile> folder = openForReading(path, ec);
        EXPECT_FALSE(ec) << name;
        std::string handle = name + "#" + std::to_string(++opened_[name]);
        auto* raw = folder.get();
        {
            std::lock_guard lock(state_->mutex);
            state_->names[raw] = handle;
        }
        // The deleter keeps the real handle alive until it is called.
        return std::shared_ptr<const OpenFile>(raw, [held = std::move(folder), handle, state = state_](const OpenFile*) mutable {
            held.reset();
            std::lock_guard lock(state->mutex);
            state->closedOn[handle] = std::this_thread::get_id();
        });
    }

    // The handle's name ("a#1" for the first of folder "a"), for the builder.
    std::string nameOf(const OpenFile& folder) {
        std::lock_guard lock(state_->mutex);
        return state_->names.at(&folder);
    }

    std::optional<std::thread::id> closedOn(const std::string& handle) {
        std::lock_guard lock(state_->mutex);
        auto found = state_->closedOn.find(handle);
        if (found == state_->closedOn.end()) return std::nullopt;
        return found->second;
    }

private:
    struct State {
        std::mutex mutex;
        std::map<const OpenFile*, std::string> names;
        std::map<std::string, std::thread::id> closedOn;
    };
    testing::TempFolder base_;
    std::map<std::string, int> opened_;
    // Shared with the deleters, which may run on a pool thread after a test.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One request for a listing, cancelled through `cancel`.
struct Asked {
    std::optional<std::optional<SharedListing>> outcome;  // once the request has ended
    asio::cancellation_signal cancel;

    bool ended() const { return outcome.has_value(); }
    // The page it got; null if it got none.
    const BuiltListing* page() const { return outcome && *outcome ? (*outcome)->get() : nullptr; }
};

// Started at once: the request has joined or started its build on return.
std::shared_ptr<Asked> ask(asio::io_context& context, ListingPool& pool, FolderState state,
                           std::shared_ptr<const OpenFile> folder) {
    auto asked = std::make_shared<Asked>();
    asio::co_spawn(context, pool.listing(std::move(state), std::move(folder)),
                   asio::bind_cancellation_slot(asked->cancel.slot(),
                                                [asked](std::exception_ptr failure, std::optional<SharedListing> got) {
                                                    if (failure) std::rethrow_exception(failure);
                                                    asked->outcome = std::move(got);
                                                }));
    testing::runReady(context);
    return asked;
}

void runUntilEnded(asio::io_context& context, const std::vector<std::shared_ptr<Asked>>& asked) {
    testing::runUntil(context, [&] {
        for (const auto& one : asked)
            if (!one->ended()) return false;
        return true;
    });
}

FolderState stateOf(const std::string& name, std::int64_t modified = settledTime) {
    return {"/www/" + name, modified, 0};
}

// "page of <handle>", after the gate of the handle's folder (its name
// before '#') opens, when `gates` is given; "broken" fails as an unreadable
// folder does.
BuildListing standIn(std::shared_ptr<Folders> folders, std::shared_ptr<GatedCalls> gates = nullptr) {
    return [folders, gates](const OpenFile& folder) {
        std::string handle = folders->nameOf(folder);
        std::string name = handle.substr(0, handle.find('#'));
        if (gates) gates->pass(name);
        if (name == "broken") return BuiltListing{std::make_error_code(std::errc::io_error), {}};
        return BuiltListing{{}, {"page of ", handle}};
    };
}

TEST(ListingPool, EachWaiterGetsItsOwnFoldersPageOrErrorAndAPoolThreadClosesTheFolder) {
    auto folders = std::make_shared<Folders>();
    ListingPool pool(standIn(folders), 2, 1s);
    asio::io_context context;
    const std::vector<std::string> names{"a", "b", "c", "broken"};
    std::vector<std::shared_ptr<Asked>> asked;
    // The pool holds the only reference to each folder.
    for (const auto& name : names) asked.push_back(ask(context, pool, stateOf(name), folders->open(name)));
    runUntilEnded(context, asked);

    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        SCOPED_TRACE(name);
        const BuiltListing* page = asked[i]->page();
        ASSERT_TRUE(page);
        if (name == "broken") {
            EXPECT_EQ(page->error, std::errc::io_error);
            EXPECT_TRUE(page->chunks.empty());
        } else {
            EXPECT_FALSE(page->error);
            EXPECT_EQ(page->chunks, (std::vector<std::string>{"page of ", name + "#1"}));
        }
        auto closedOn = folders->closedOn(name + "#1");
        ASSERT_TRUE(closedOn) << "the folder was still open when its page came back";
        EXPECT_NE(*closedOn, std::this_thread::get_id()) << "the folder was closed on the asking thread";
    }
}

TEST(ListingPool, RequestsForOneFolderAsItStandsWaitForOneBuild) {
    auto folders = std::make_shared<Folders>();
    auto gates = std::make_shared<GatedCalls>();
    ListingPool pool(standIn(folders, gates), 2, 1s);
    asio::io_context context;
    auto first = ask(context, pool, stateOf("a"), folders->open("a"));
    ASSERT_TRUE(gates->waitForStarts(1));
    auto joined = ask(context, pool, stateOf("a"), folders->open("a"));
    // The folder has changed since: a build of its own.
    auto changed = ask(context, pool, stateOf("a", settledTime + 1), folders->open("a"));
    ASSERT_TRUE(gates->waitForStarts(2));
    auto joinedClosedOn = folders->closedOn("a#2");
    gates->open("a");
    runUntilEnded(context, {first, joined, changed});

    EXPECT_EQ(gates->started(), (std::vector<std::string>{"a", "a"}));
    ASSERT_TRUE(first->page() && changed->page());
    EXPECT_EQ(first->page()->chunks, (std::vector<std::string>{"page of ", "a#1"}));
    EXPECT_EQ(joined->page(), first->page()) << "the second request did not share the first one's page";
    EXPECT_EQ(changed->page()->chunks, (std::vector<std::string>{"page of ", "a#3"}));
    // The handle of the request that joined was not needed: closed at once,
    // where it was opened.
    EXPECT_EQ(joinedClosedOn, std::this_thread::get_id());
}

TEST(ListingPool, ABuildWhoseWaitersHaveAllLeftBeforeItStartsNeverStarts) {
    auto folders = std::make_shared<Folders>();
    auto gates = std::make_shared<GatedCalls>();
    ListingPool pool(standIn(folders, gates), 1, 1s);  // one thread: "y" queues behind "x"
    asio::io_context context;
    auto x = ask(context, pool, stateOf("x"), folders->open("x"));
    ASSERT_TRUE(gates->waitForStarts(1));
    auto xLeaving = ask(context, pool, stateOf("x"), folders->open("x"));
    auto y = ask(context, pool, stateOf("y"), folders->open("y"));
    auto yToo = ask(context, pool, stateOf("y"), folders->open("y"));

    xLeaving->cancel.emit(asio::cancellation_type::terminal);
    y->cancel.emit(asio::cancellation_type::terminal);
    testing::runReady(context);
    EXPECT_FALSE(folders->closedOn("y#1")) << "the build's folder closed while a request still waited for it";
    yToo->cancel.emit(asio::cancellation_type::terminal);
    runUntilEnded(context, {xLeaving, y, yToo});
    EXPECT_EQ(folders->closedOn("y#1"), std::this_thread::get_id())
        << "the folder of a build nobody waits for was not closed when the last waiter left";
    for (const auto& left : {xLeaving, y, yToo}) EXPECT_EQ(left->page(), nullptr);

    // "z" queues behind "x" too; once it has been built, the queue is past "y".
    auto z = ask(context, pool, stateOf("z"), folders->open("z"));
    gates->open("x");
    gates->open("y");
    gates->open("z");
    runUntilEnded(context, {x, z});
    EXPECT_EQ(gates->started(), (std::vector<std::string>{"x", "z"}));
    ASSERT_TRUE(x->page()) << "the build went for the request that stayed when another left it";
    EXPECT_EQ(x->page()->chunks, (std::vector<std::string>{"page of ", "x#1"}));
}

TEST(ListingPool, ALaterRequestTakesAPageStillHeldOnlyWhenItsFolderHadSettled) {
    auto folders = std::make_shared<Folders>();
    auto gates = std::make_shared<GatedCalls>();
    ListingPool pool(standIn(folders, gates), 2, 1s);
    for (const char* name : {"settled", "fresh", "untimed"}) gates->open(name);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    asio::io_context context;
    std::weak_ptr<const BuiltListing> handedOnPage;
    struct Case {
        const char* name;
        std::int64_t modified;
        bool handedOn;
    } cases[] = {
        {"settled", settledTime, true},
        {"fresh", now, false},  // it may change again without a new time
        {"untimed", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t builds = gates->started().size();
        auto held = ask(context, pool, stateOf(c.name, c.modified), folders->open(c.name));
        runUntilEnded(context, {held});
        auto later = ask(context, pool, stateOf(c.name, c.modified), folders->open(c.name));
        runUntilEnded(context, {later});
        ASSERT_TRUE(held->page() && later->page());
        EXPECT_EQ(later->page() == held->page(), c.handedOn);
        EXPECT_EQ(gates->started().size(), builds + (c.handedOn ? 1 : 2));
        if (c.handedOn) handedOnPage = *held->outcome.value();
    }
    testing::runUntil(context, [&] { return handedOnPage.expired(); });

    // Once nobody holds the settled page, the next request builds afresh.
    ASSERT_TRUE(handedOnPage.expired());
    auto last = ask(context, pool, stateOf("settled"), folders->open("settled"));
    runUntilEnded(context, {last});
    ASSERT_TRUE(last->page());
    EXPECT_EQ(last->page()->chunks, (std::vector<std::string>{"page of ", "settled#3"}));
}

// Requests on several threads that join builds, leave them at once or let
// go of their pages while the pool threads start and finish builds, so that
// a leaving and a build's start, or a page's release and a new request,
// meet (run pinned to one processor too): each request ends, with the page
// of its own folder unless it left, and every handle is closed.
TEST(ListingPool, RequestsThatLeaveOrLetGoOnManyThreadsWhileBuildsRunEachEnd) {
    auto folders = std::make_shared<Folders>();
    ListingPool pool(standIn(folders), 2, 1s);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::vector<FolderState> states{stateOf("p"), stateOf("q"), stateOf("r", now)};
    constexpr int threads = 4, rounds = 100;
    // Opened here, as Folders is not for many threads.
    std::vector<std::vector<std::shared_ptr<const OpenFile>>> handles(threads);
    std::vector<std::string> names;
    for (int t = 0; t < threads; ++t)
        for (int round = 0; round < rounds; ++round) {
            std::string name = states[round % states.size()].path.substr(5);
            handles[t].push_back(folders->open(name));
            names.push_back(folders->nameOf(*handles[t].back()));
        }
    std::vector<std::vector<std::shared_ptr<Asked>>> asked(threads);
    std::vector<std::vector<std::string>> got(threads);  // what each request came to
    std::vector<std::thread> askers;
    for (int t = 0; t < threads; ++t)
        askers.emplace_back([&, t] {
            asio::io_context context;
            std::vector<std::shared_ptr<Asked>> held;
            for (int round = 0; round < rounds; ++round) {
                auto one = ask(context, pool, states[round % states.size()], std::move(handles[t][round]));
                asked[t].push_back(one);
                if (round % 4 == 1) one->cancel.emit(asio::cancellation_type::terminal);
                if (round % 3 == 0) held.clear();  // the pages held so far go
                testing::runReady(context);
                held.push_back(one);
            }
            runUntilEnded(context, asked[t]);
            held.clear();
            for (auto& one : asked[t]) {
                got[t].push_back(!one->ended() ? "(waiting)" : one->page() ? one->page()->chunks.at(1) : "(left)");
                one->outcome.reset();  // the pages go on this thread
            }
        });
    for (auto& asker : askers) asker.join();

    for (int t = 0; t < threads; ++t)
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("thread " + std::to_string(t) + ", round " + std::to_string(round));
            const std::string& page = got[t][round];
            std::string folder = states[round % states.size()].path.substr(5);
            if (round % 4 == 1 && page == "(left)") continue;  // or it had its page before it left
            EXPECT_TRUE(page.starts_with(folder + "#")) << page;
        }
    // A build's folder closes before its page goes out, so none is left
    // open now.
    for (const auto& name : names) EXPECT_TRUE(folders->closedOn(name)) << name;
}

TEST(PageOutlivesItsBuild, OnlyWhenTheFolderHadNotChangedForTheSettleTime) {
    using std::chrono::seconds;
    const auto start = std::chrono::system_clock::time_point(seconds(1'700'000'000)) + std::chrono::milliseconds(250);
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        bool outlives;
    } cases[] = {
        {1'699'999'998, 250'000'000, true},   // exactly the settle time before
        {1'699'999'998, 250'000'001, false},  // a nanosecond less
        {1'699'999'997, 999'999'999, true},
        {1'699'999'999, 0, false},
        {1'700'000'000, 250'000'000, false},  // changed as the build began
        {1'700'000'005, 0, false},            // in the future: the clocks disagree
        {0, 0, false},                        // the system keeps no time
        {0, 1, true},
        {-5'000'000'000, 0, true},
        {INT64_MIN, 0, true},
        {INT64_MAX, 999'999'999, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pageOutlivesItsBuild({"/f", c.seconds, c.nanoseconds}, start), c.outlives)
            << c.seconds << "." << c.nanoseconds;
}

} // namespace
} // namespace skarnveld
