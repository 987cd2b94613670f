// The listing pool in-process, with a stand-in builder that finishes only
// when the test lets it: how many build at once, in which order the rest
// start, that the asking context runs on meanwhile, and which waiter gets
// which page.

#include "front/listing_threads.hpp"

#include "support/run_context.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Builds "page of <name>" for a folder the test has named, once the test
// opens that name's gate; "broken" fails as an unreadable folder does.
// Records the order the builds started in and how many ran at once.
class GatedBuilder {
public:
    void name(const OpenFile* folder, std::string name) { names_[folder] = std::move(name); }

    BuildListing function() {
        return [this](const OpenFile& folder) {
            std::unique_lock lock(mutex_);
            const std::string name = names_.at(&folder);
            started_.push_back(name);
            mostAtOnce_ = std::max(mostAtOnce_, ++running_);
            changed_.notify_all();
            // Bounded: a gate left shut fails the build after a while.
            bool opened = changed_.wait_for(lock, 20s, [&] { return open_.count(name) > 0; });
            --running_;
            if (!opened || name == "broken") return BuiltListing{std::make_error_code(std::errc::io_error), {}};
            return BuiltListing{{}, {"page of ", name}};
        };
    }
    void open(const std::string& name) {
        std::lock_guard lock(mutex_);
        open_.insert(name);
        changed_.notify_all();
    }
    // Waits until `count` builds have started; whether they did within 10 s.
    bool waitForStarts(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return started_.size() >= count; });
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int mostAtOnce() {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

private:
    std::map<const OpenFile*, std::string> names_;  // filled before any build starts
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> open_;
    std::vector<std::string> started_;
    int running_ = 0;
    int mostAtOnce_ = 0;
};

using Slot = std::shared_ptr<std::optional<BuiltListing>>;

Slot startBuild(asio::io_context& context, ListingPool& pool, std::shared_ptr<const OpenFile> folder) {
    auto slot = std::make_shared<std::optional<BuiltListing>>();
    asio::co_spawn(
        context,
        [](ListingPool& pool, std::shared_ptr<const OpenFile> folder, Slot slot) -> asio::awaitable<void> {
            *slot = co_await pool.build(std::move(folder));
        }(pool, std::move(folder), slot),
        asio::detached);
    return slot;
}

using testing::runReady;
void runUntilFilled(asio::io_context& context, const std::vector<Slot>& slots) {
    testing::runUntilFilled(context, slots);
}

TEST(ListingPool, AtMostTheCapBuildAtOnceTheRestInOrderWhileTheAskingContextRunsOn) {
    testing::TempFolder base;
    GatedBuilder builder;
    std::map<std::string, std::shared_ptr<OpenFile>> folders;
    for (const char* name : {"a", "b", "c", "broken"}) {
        std::error_code ec;
        folders[name] = openForReading(base.makeFolder(name), ec);
        ASSERT_FALSE(ec) << name;
        builder.name(folders[name].get(), name);
    }
    ListingPool pool(builder.function(), 2, 1s);
    asio::io_context context;
    auto a = startBuild(context, pool, folders["a"]);
    auto b = startBuild(context, pool, folders["b"]);
    auto c = startBuild(context, pool, folders["c"]);
    auto broken = startBuild(context, pool, folders["broken"]);
    runReady(context);
    ASSERT_TRUE(builder.waitForStarts(2));

    // Both threads are held; the context that asked is not.
    // The handler owns its flag: one left queued touches nothing freed.
    auto ran = std::make_shared<bool>(false);
    asio::post(context, [ran] { *ran = true; });
    runReady(context);
    EXPECT_TRUE(*ran);
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_FALSE(*a || *b || *c || *broken);

    builder.open("a");
    runUntilFilled(context, {a});
    ASSERT_TRUE(builder.waitForStarts(3));
    builder.open("b");
    builder.open("c");
    builder.open("broken");
    runUntilFilled(context, {a, b, c, broken});

    auto started = builder.started();
    ASSERT_EQ(started.size(), 4u);
    EXPECT_EQ(std::set<std::string>(started.begin(), started.begin() + 2), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(started[2], "c");  // the oldest waiting job is taken first
    EXPECT_EQ(started[3], "broken");
    EXPECT_EQ(builder.mostAtOnce(), 2);
    for (auto& [slot, name] : std::vector<std::pair<Slot, std::string>>{{a, "a"}, {b, "b"}, {c, "c"}}) {
        ASSERT_TRUE(*slot) << name;
        EXPECT_FALSE((*slot)->error) << name;
        EXPECT_EQ((*slot)->chunks, (std::vector<std::string>{"page of ", name})) << name;
    }
    ASSERT_TRUE(*broken);
    EXPECT_EQ((*broken)->error, std::errc::io_error);
    EXPECT_TRUE((*broken)->chunks.empty());
}

} // namespace
} // namespace skarnveld
