#pragma once
// Folder listings off the workers. Reading a folder of many entries, sorting
// them and writing the page takes a thread for as long as the folder is
// large (and longer on a slow disk), so it runs on a thread of a small pool
// that the whole process shares, never on a worker; at most a few listings
// are built at once, so many requests for a large folder cost the memory of
// a few listings being built, not of all of them.

#include "net/blocking_work_pool.hpp"
#include "platform/file.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace skarnveld {

struct BuiltListing {
    std::error_code error;            // reading the folder failed; no chunks
    std::vector<std::string> chunks;  // the page in order, each of at most about listingChunkBytes
};

// How a pool thread builds the listing of an open folder: blocking.
using BuildListing = std::function<BuiltListing(const OpenFile& folder)>;

// Reads the folder and writes its page (folderListingChunks); after a large
// folder, the heap's free pages go back to the system.
BuiltListing buildFolderListing(const OpenFile& folder);

// Threads that build listings for coroutines on any thread. At most
// `maxThreads` build at once; more wait in a queue, in the order they came.
// A pool thread ends after `idleLimit` without work. The threads share what
// the listings need, so the pool may go while they still run.
class ListingPool {
public:
    ListingPool(BuildListing build, std::size_t maxThreads, std::chrono::milliseconds idleLimit);
    ~ListingPool();
    ListingPool(const ListingPool&) = delete;
    ListingPool& operator=(const ListingPool&) = delete;

    // The listing of `folder`, which the pool thread closes before it
    // hands the listing back. The result is posted to the caller's context,
    // which a work guard keeps busy until then: that context must outlive
    // the listing.
    boost::asio::awaitable<BuiltListing> build(std::shared_ptr<const OpenFile> folder);

private:
    std::shared_ptr<const BuildListing> build_;
    BlockingWorkPool threads_;
};

// The process's pool: buildFolderListing, at most 2 threads, each ending
// after 30 s without work. It lives until the process ends.
inline constexpr std::size_t maxListingThreads = 2;
inline constexpr std::chrono::seconds listingThreadIdleLimit{30};
boost::asio::awaitable<BuiltListing> buildListingOffWorker(std::shared_ptr<const OpenFile> folder);

} // namespace skarnveld
