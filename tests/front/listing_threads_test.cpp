// The listing pool in-process, with a stand-in builder: which waiter gets
// which page, that a folder that cannot be read gives its waiter the error,
// and that a pool thread, not the asking one, closes each folder. How many
// build at once and in which order is the pool's own
// (tests/net/blocking_work_pool_test.cpp).

#include "front/listing_threads.hpp"

#include "support/run_context.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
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

// Where and when each folder was closed.
class Closings {
public:
    // `folder`, with a deleter that notes its closing under `name`.
    std::shared_ptr<const OpenFile> watch(std::shared_ptr<OpenFile> folder, std::string name,
                                          const std::shared_ptr<Closings>& self) {
        auto* raw = folder.get();
        // The deleter keeps the real handle alive until it is called.
        return std::shared_ptr<const OpenFile>(raw, [held = std::move(folder), name = std::move(name),
                                                     self](const OpenFile*) mutable {
            held.reset();
            std::lock_guard lock(self->mutex_);
            self->closedOn_[name] = std::this_thread::get_id();
        });
    }
    std::optional<std::thread::id> closedOn(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto found = closedOn_.find(name);
        if (found == closedOn_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::thread::id> closedOn_;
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

TEST(ListingPool, EachWaiterGetsItsOwnFoldersPageOrErrorAndAPoolThreadClosesTheFolder) {
    testing::TempFolder base;
    const std::vector<std::string> names{"a", "b", "c", "broken"};
    // Builds "page of <name>" for the folders named here; "broken" fails as
    // an unreadable folder does. Filled before any build starts.
    auto namesByFolder = std::make_shared<std::map<const OpenFile*, std::string>>();
    auto closings = std::make_shared<Closings>();
    std::map<std::string, std::shared_ptr<const OpenFile>> folders;
    for (const auto& name : names) {
        std::error_code ec;
        auto folder = openForReading(base.makeFolder(name), ec);
        ASSERT_FALSE(ec) << name;
        (*namesByFolder)[folder.get()] = name;
        folders[name] = closings->watch(std::move(folder), name, closings);
    }
    ListingPool pool(
        [namesByFolder](const OpenFile& folder) {
            const std::string& name = namesByFolder->at(&folder);
            if (name == "broken") return BuiltListing{std::make_error_code(std::errc::io_error), {}};
            return BuiltListing{{}, {"page of ", name}};
        },
        2, 1s);
    asio::io_context context;
    std::vector<Slot> slots;
    // The pool holds the only reference to each folder.
    for (const auto& name : names) slots.push_back(startBuild(context, pool, std::move(folders[name])));
    runUntilFilled(context, slots);

    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        SCOPED_TRACE(name);
        ASSERT_TRUE(*slots[i]);
        const BuiltListing& built = **slots[i];
        if (name == "broken") {
            EXPECT_EQ(built.error, std::errc::io_error);
            EXPECT_TRUE(built.chunks.empty());
        } else {
            EXPECT_FALSE(built.error);
            EXPECT_EQ(built.chunks, (std::vector<std::string>{"page of ", name}));
        }
        auto closedOn = closings->closedOn(name);
        ASSERT_TRUE(closedOn) << "the folder was still open when its page came back";
        EXPECT_NE(*closedOn, std::this_thread::get_id()) << "the folder was closed on the asking thread";
    }
}

} // namespace
} // namespace skarnveld
