#pragma once
// Folder listings off the workers. Reading a folder of many entries, sorting
// them and writing the page takes a thread for as long as the folder is
// large (and longer on a slow disk), so it runs on a thread of a small pool
// that the whole process shares, never on a worker; at most a few listings
// are built at once.
//
// A page is built once for a folder as it stands and shared, read-only, by
// every reply that sends it: requests for one folder with one modification
// time wait for one build, and later ones take its page for as long as any
// reply still holds it. So many requests for a large folder cost one page,
// however slowly they are read. A folder that changes gets a new time, and
// with it a new build. A build whose waiters have all left before it
// started never starts.

#include "net/blocking_work_pool.hpp"
#include "platform/file.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace skarnveld {

struct BuiltListing {
    std::error_code error;            // reading the folder failed; no chunks
    std::vector<std::string> chunks;  // the page in order, each of at most about listingChunkBytes
};

// A built listing as its readers share it.
using SharedListing = std::shared_ptr<const BuiltListing>;

// How a pool thread builds the listing of an open folder: blocking.
using BuildListing = std::function<BuiltListing(const OpenFile& folder)>;

// Reads the folder and writes its page (folderListingChunks); after a large
// folder, the heap's free pages go back to the system.
BuiltListing buildFolderListing(const OpenFile& folder);

// A folder as it stands: where it is and when it last changed, as its
// open handle tells (both times zero when the system keeps none).
struct FolderState {
    std::string path;
    std::int64_t modifiedSeconds = 0;
    std::uint32_t modifiedNanoseconds = 0;
    bool operator==(const FolderState&) const = default;
};

// A file system's clock may move in steps as coarse as two seconds (FAT;
// others a few milliseconds), so a folder changed within one step of its
// last change keeps its time. A page whose folder had not changed for this
// long when its build began has seen every change its time stands for.
inline constexpr std::chrono::seconds listingSettleTime{2};

// Whether the page of a folder that last changed at `state`'s time, built
// from `buildStart` on, may go to requests that come after its build: only
// when the folder had settled by then. Otherwise only those that waited for
// the build get it. A folder without a time never settles.
bool pageOutlivesItsBuild(const FolderState& state, std::chrono::system_clock::time_point buildStart);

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

    // The page of `folder`, open at `state`: that of a build of the same
    // state under way, or still held by a reader and settled, else of a new
    // build, whose pool thread closes `folder` when it is done with it (a
    // folder not needed is closed here). The result is posted to the
    // caller's context, which a work guard keeps busy until then: that
    // context must outlive the build. Cancelled (through its cancellation
    // slot), it gives nothing and its caller stops waiting; a build that
    // nobody waits for any more before it starts never starts, and its
    // folder is closed on the thread of the last to leave.
    boost::asio::awaitable<std::optional<SharedListing>> listing(FolderState state,
                                                                 std::shared_ptr<const OpenFile> folder);

private:
    struct Shared;
    struct Build;
    class Work;
    std::shared_ptr<Shared> shared_;
    BlockingWorkPool threads_;
};

// The process's pool: buildFolderListing, at most 2 threads, each ending
// after 30 s without work. It lives until the process ends.
inline constexpr std::size_t maxListingThreads = 2;
inline constexpr std::chrono::seconds listingThreadIdleLimit{30};
boost::asio::awaitable<std::optional<SharedListing>> listingOffWorker(FolderState state,
                                                                      std::shared_ptr<const OpenFile> folder);

} // namespace skarnveld
