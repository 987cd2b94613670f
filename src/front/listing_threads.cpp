#include "front/listing_threads.hpp"

#include "front/folder_listing.hpp"
#include "net/as_tuple.hpp"
#include "platform/heap_pages.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace skarnveld {
namespace asio = boost::asio;

namespace {

// Folders with at least this many entries leave enough freed memory in the
// pool thread's heap to be worth giving back at once.
constexpr std::size_t largeFolderEntries = 10'000;

// One request's wait, on its own worker. Only that worker touches it,
// through the handler the pool posts there.
struct Wait {
    explicit Wait(const asio::any_io_executor& executor)
        : signal(executor, asio::steady_timer::time_point::max()), work(asio::make_work_guard(executor)) {}
    asio::steady_timer signal;  // cancelled when the listing is in
    asio::executor_work_guard<asio::any_io_executor> work;  // the worker's context lives until then
    BuiltListing result;
};

struct Job {
    std::shared_ptr<const OpenFile> folder;
    std::shared_ptr<Wait> wait;
};

void finish(Job job, BuiltListing built) {
    auto executor = job.wait->work.get_executor();
    asio::post(executor, [wait = std::move(job.wait), built = std::move(built)]() mutable {
        wait->result = std::move(built);
        wait->signal.cancel();
        wait->work.reset();
    });
}

} // namespace

BuiltListing buildFolderListing(const OpenFile& folder) {
    BuiltListing built;
    std::vector<FolderEntryInfo> found;
    if ((built.error = folder.listFolder(found))) return built;
    bool large = found.size() >= largeFolderEntries;
    {
        std::vector<ListedEntry> entries;
        entries.reserve(found.size());
        for (auto& entry : found) entries.push_back({std::move(entry.name), entry.isFolder});
        std::vector<FolderEntryInfo>().swap(found);
        built.chunks = folderListingChunks(std::move(entries), listingChunkBytes);
    }
    // The names and their sorting are freed by now; only the page is left.
    if (large) returnFreeHeapPages();
    return built;
}

struct ListingPool::State : std::enable_shared_from_this<ListingPool::State> {
    State(BuildListing build, std::size_t maxThreads, std::chrono::milliseconds idleLimit)
        : build(std::move(build)), maxThreads(maxThreads), idleLimit(idleLimit) {}

    void add(Job job) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        if (idle_ == 0 && threads_ < maxThreads) startThread();
        else wake_.notify_one();
    }

    void startThread() {
        try {
            std::thread([state = shared_from_this()] { state->serve(); }).detach();
            ++threads_;
        } catch (const std::system_error& e) {
            // Out of threads: a running one takes the job when it can; with
            // none running, every queued listing fails now.
            if (threads_ > 0) return;
            while (!queue_.empty()) {
                auto job = std::move(queue_.front());
                queue_.pop_front();
                finish(std::move(job), BuiltListing{e.code(), {}});
            }
        }
    }

    // A pool thread: takes the oldest job and builds it without the lock.
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                ++idle_;
                bool woken = wake_.wait_for(lock, idleLimit, [this] { return !queue_.empty(); });
                --idle_;
                if (!woken) break;
                continue;
            }
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            BuiltListing built = build(*job.folder);
            job.folder.reset();  // closed here, not on the worker
            finish(std::move(job), std::move(built));
            lock.lock();
        }
        --threads_;
    }

    const BuildListing build;
    const std::size_t maxThreads;
    const std::chrono::milliseconds idleLimit;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

ListingPool::ListingPool(BuildListing build, std::size_t maxThreads, std::chrono::milliseconds idleLimit)
    : state_(std::make_shared<State>(std::move(build), maxThreads, idleLimit)) {}

ListingPool::~ListingPool() = default;

std::size_t ListingPool::threads() const {
    std::lock_guard lock(state_->mutex_);
    return state_->threads_;
}

asio::awaitable<BuiltListing> ListingPool::build(std::shared_ptr<const OpenFile> folder) {
    auto wait = std::make_shared<Wait>(co_await asio::this_coro::executor);
    state_->add(Job{std::move(folder), wait});
    // Ends when the result's handler cancels the timer, which never expires.
    co_await wait->signal.async_wait(asTuple);
    co_return std::move(wait->result);
}

asio::awaitable<BuiltListing> buildListingOffWorker(std::shared_ptr<const OpenFile> folder) {
    // Never destroyed: its threads may still run while the process ends.
    static auto* pool = new ListingPool(buildFolderListing, maxListingThreads, listingThreadIdleLimit);
    co_return co_await pool->build(std::move(folder));
}

} // namespace skarnveld
