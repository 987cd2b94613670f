#include "front/listing_threads.hpp"

#include "front/folder_listing.hpp"
#include "net/posted_result.hpp"
#include "platform/heap_pages.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <list>
#include <mutex>
#include <unordered_map>

namespace skarnveld {
namespace asio = boost::asio;

namespace {

// Folders with at least this many entries leave enough freed memory in the
// pool thread's heap to be worth giving back at once.
constexpr std::size_t largeFolderEntries = 10'000;

} // namespace

BuiltListing buildFolderListing(const OpenFile& folder) {
    BuiltListing built;
    std::vector<FolderEntryInfo> found;
    if ((built.error = folder.listFolder(found))) return built;
    bool large = found.size() >= largeFolderEntries;
    built.chunks = folderListingChunks(std::move(found), listingChunkBytes);
    // The names and their sorting are freed by now; only the page is left.
    if (large) returnFreeHeapPages();
    return built;
}

bool pageOutlivesItsBuild(const FolderState& state, std::chrono::system_clock::time_point buildStart) {
    using namespace std::chrono;
    if (state.modifiedSeconds == 0 && state.modifiedNanoseconds == 0) return false;
    // In whole seconds first: a time far from now must not overflow.
    const auto since = buildStart.time_since_epoch();
    const std::int64_t startSeconds = floor<seconds>(since).count();
    const std::int64_t settle = listingSettleTime.count();
    if (state.modifiedSeconds >= startSeconds - settle) {
        if (state.modifiedSeconds > startSeconds) return false;
        const auto startNanoseconds = duration_cast<nanoseconds>(since - floor<seconds>(since)).count();
        const auto gone = (startSeconds - state.modifiedSeconds) * 1'000'000'000 + startNanoseconds -
                          static_cast<std::int64_t>(state.modifiedNanoseconds);
        return gone >= duration_cast<nanoseconds>(listingSettleTime).count();
    }
    return true;
}

// One build of one folder as it stood, and those waiting for it.
struct ListingPool::Build {
    Build(FolderState state, std::shared_ptr<const OpenFile> folder)
        : state(std::move(state)), folder(std::move(folder)) {}

    enum class Phase { queued, running, done, abandoned };

    const FolderState state;
    // The rest under Shared::mutex.
    Phase phase = Phase::queued;
    std::shared_ptr<const OpenFile> folder;  // until the build starts or is abandoned
    std::list<PostedResult<SharedListing>> waiters;
    std::weak_ptr<const BuiltListing> page;  // once done, if it may be handed on
};

// What the pool's threads and its callers share; it outlives the pool while
// builds or pages need it.
struct ListingPool::Shared {
    explicit Shared(BuildListing build) : build(std::move(build)) {}

    // Under the mutex: `build` is no longer handed to later requests.
    void forget(const Build& build) {
        auto found = latest.find(build.state.path);
        if (found != latest.end() && found->second.get() == &build) latest.erase(found);
    }

    // A waiter that has not had its page stops waiting; the last to leave a
    // build that has not started calls it off and closes its folder.
    void leave(Build& build, std::list<PostedResult<SharedListing>>::iterator waiter) {
        std::shared_ptr<const OpenFile> folder;  // closed after the lock
        std::lock_guard lock(mutex);
        if (build.phase != Build::Phase::queued && build.phase != Build::Phase::running) return;
        build.waiters.erase(waiter);
        if (!build.waiters.empty() || build.phase != Build::Phase::queued) return;
        build.phase = Build::Phase::abandoned;
        folder = std::move(build.folder);
        forget(build);
    }

    const BuildListing build;
    std::mutex mutex;
    // Each folder's latest build, while it is under way or its page may
    // still be handed on: at most one per folder, and none once the last
    // reader of its page has gone.
    std::unordered_map<std::string, std::shared_ptr<Build>> latest;
};

// A build in the pool's queue.
class ListingPool::Work final : public BlockingWorkPool::Work {
public:
    Work(std::shared_ptr<Shared> shared, std::shared_ptr<Build> build)
        : shared_(std::move(shared)), build_(std::move(build)) {}

    void run() override {
        std::shared_ptr<const OpenFile> folder;
        {
            std::lock_guard lock(shared_->mutex);
            if (build_->phase != Build::Phase::queued) return;  // called off since the queue looked
            build_->phase = Build::Phase::running;
            folder = std::move(build_->folder);
        }
        const auto started = std::chrono::system_clock::now();
        BuiltListing built = shared_->build(*folder);
        folder.reset();  // closed here, not on a worker
        if (built.error || !pageOutlivesItsBuild(build_->state, started)) {
            finish(std::make_shared<const BuiltListing>(std::move(built)), false);
        } else {
            finish(forgottenWhenFreed(std::move(built)), true);
        }
    }

    void fail(std::error_code error) override { finish(std::make_shared<const BuiltListing>(BuiltListing{error, {}}), false); }

    bool dropIfExpired(std::chrono::steady_clock::time_point) override {
        std::lock_guard lock(shared_->mutex);
        return build_->phase == Build::Phase::abandoned;
    }

private:
    // Hands `page` to every waiter, and to later requests while it lives if
    // `handOn`.
    void finish(SharedListing page, bool handOn) {
        std::list<PostedResult<SharedListing>> waiters;
        std::shared_ptr<const OpenFile> folder;  // still here only if the build never ran
        {
            std::lock_guard lock(shared_->mutex);
            if (build_->phase == Build::Phase::abandoned) return;
            build_->phase = Build::Phase::done;
            waiters.swap(build_->waiters);
            folder = std::move(build_->folder);
            if (handOn) build_->page = page;
            else shared_->forget(*build_);
        }
        for (auto& wait : waiters) std::move(wait).post(page);
    }

    // The page, which takes its build out of the pool's list when its last
    // reader lets it go.
    SharedListing forgottenWhenFreed(BuiltListing built) const {
        return SharedListing(new BuiltListing(std::move(built)),
                             [shared = std::weak_ptr(shared_), build = std::weak_ptr(build_)](const BuiltListing* page) {
                                 delete page;
                                 auto owner = shared.lock();
                                 auto of = build.lock();
                                 if (!owner || !of) return;
                                 std::lock_guard lock(owner->mutex);
                                 owner->forget(*of);
                             });
    }

    const std::shared_ptr<Shared> shared_;
    const std::shared_ptr<Build> build_;
};

ListingPool::ListingPool(BuildListing build, std::size_t maxThreads, std::chrono::milliseconds idleLimit)
    : shared_(std::make_shared<Shared>(std::move(build))), threads_(maxThreads, idleLimit) {}

ListingPool::~ListingPool() = default;

asio::awaitable<std::optional<SharedListing>> ListingPool::listing(FolderState state,
                                                                   std::shared_ptr<const OpenFile> folder) {
    // Cancelled, it ends at its one look rather than throwing wherever it is.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    PostedResult<SharedListing> wait(co_await asio::this_coro::executor);
    SharedListing page;
    std::shared_ptr<Build> build;
    std::list<PostedResult<SharedListing>>::iterator waiter;
    bool start = false;
    {
        std::lock_guard lock(shared_->mutex);
        std::shared_ptr<Build>& latest = shared_->latest[state.path];
        if (latest && latest->state == state) {
            if (latest->phase == Build::Phase::done) page = latest->page.lock();
            else if (latest->phase != Build::Phase::abandoned) build = latest;
        }
        if (!page && !build) {
            build = std::make_shared<Build>(std::move(state), std::move(folder));
            latest = build;  // an earlier build still under way keeps its own waiters
            start = true;
        }
        if (build) waiter = build->waiters.insert(build->waiters.end(), wait);
    }
    if (page) co_return page;
    // Another's build reads the folder: this handle closes here, where it
    // was opened.
    folder.reset();
    if (start) threads_.submit(std::make_shared<Work>(shared_, build));

    // However this coroutine ends, it no longer waits.
    struct Leave {
        ~Leave() { shared->leave(*build, waiter); }
        std::shared_ptr<Shared> shared;
        std::shared_ptr<Build> build;
        std::list<PostedResult<SharedListing>>::iterator waiter;
    } leave{shared_, build, waiter};
    // Nothing is suspended between this look and the wait, so a
    // cancellation either is seen here or ends the wait.
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    co_return co_await wait.wait(std::chrono::steady_clock::time_point::max());
}

asio::awaitable<std::optional<SharedListing>> listingOffWorker(FolderState state,
                                                               std::shared_ptr<const OpenFile> folder) {
    // Never destroyed: its threads may still run while the process ends.
    static auto* pool = new ListingPool(buildFolderListing, maxListingThreads, listingThreadIdleLimit);
    co_return co_await pool->listing(std::move(state), std::move(folder));
}

} // namespace skarnveld
