#include "front/listing_threads.hpp"

#include "front/folder_listing.hpp"
#include "net/posted_result.hpp"
#include "platform/heap_pages.hpp"

#include <boost/asio/this_coro.hpp>

namespace skarnveld {
namespace asio = boost::asio;

namespace {

// Folders with at least this many entries leave enough freed memory in the
// pool thread's heap to be worth giving back at once.
constexpr std::size_t largeFolderEntries = 10'000;

// One folder's listing and the request waiting for it.
struct Listing final : BlockingWorkPool::Work {
    Listing(std::shared_ptr<const BuildListing> build, std::shared_ptr<const OpenFile> folder,
            PostedResult<BuiltListing> wait)
        : build(std::move(build)), folder(std::move(folder)), wait(std::move(wait)) {}

    void run() override {
        BuiltListing built = (*build)(*folder);
        folder.reset();  // closed here, not on the worker
        std::move(wait).post(std::move(built));
    }

    void fail(std::error_code error) override { std::move(wait).post(BuiltListing{error, {}}); }

    const std::shared_ptr<const BuildListing> build;
    std::shared_ptr<const OpenFile> folder;
    PostedResult<BuiltListing> wait;
};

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

ListingPool::ListingPool(BuildListing build, std::size_t maxThreads, std::chrono::milliseconds idleLimit)
    : build_(std::make_shared<const BuildListing>(std::move(build))), threads_(maxThreads, idleLimit) {}

ListingPool::~ListingPool() = default;

asio::awaitable<BuiltListing> ListingPool::build(std::shared_ptr<const OpenFile> folder) {
    PostedResult<BuiltListing> wait(co_await asio::this_coro::executor);
    threads_.submit(std::make_shared<Listing>(build_, std::move(folder), wait));
    co_return co_await wait.get();
}

asio::awaitable<BuiltListing> buildListingOffWorker(std::shared_ptr<const OpenFile> folder) {
    // Never destroyed: its threads may still run while the process ends.
    static auto* pool = new ListingPool(buildFolderListing, maxListingThreads, listingThreadIdleLimit);
    co_return co_await pool->build(std::move(folder));
}

} // namespace skarnveld
