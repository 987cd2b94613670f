#pragma once
// Folder listings off the workers. Reading a folder of many entries, sorting
// them and writing the page takes a thread for as long as the folder is
// large (and longer on a slow disk), so it runs on a thread of a small pool
// that the whole process shares, never on a worker; at most a few listings
// are built at once, so many requests for a large folder cost the memory of
// a few listings being built, not of all of them.

#include "platform/file.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace skarnveld {

struct BuiltListing {
    std::error_code error;            // reading the folder failed; no chunks
    std::vector<std::string> chunks;  // the page in order, each of at most about listingChunkBytes
};

// The listing page of the open `folder`, built on a pool thread; the result
// is posted to the caller's context, which a work guard keeps busy until
// then (the program's contexts live until the process ends).
boost::asio::awaitable<BuiltListing> buildListingOffWorker(std::shared_ptr<const OpenFile> folder);

// At most this many listings are built at once; more wait in a queue, in
// the order they came. A pool thread ends after a while without work.
inline constexpr std::size_t maxListingThreads = 2;
inline constexpr std::chrono::seconds listingThreadIdleLimit{30};

} // namespace skarnveld
