#pragma once
// Name lookups off the workers. The system resolver blocks its caller and
// cannot be interrupted, so each lookup runs on a thread of a small pool that
// the whole process shares: a lookup that its name server never answers
// holds one pool thread, never a worker, and never a lookup queued behind
// it while a thread is free.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace skarnveld {

struct LookupResult {
    bool done = false;  // false: the deadline came first
    boost::system::error_code error;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // the system's order, with `port`
};

// The addresses of `host`, waited for until `deadline` at the latest. A
// lookup given up stays on its pool thread until the system answers, and its
// result goes nowhere; one still queued at its deadline never starts.
// Lookups of one name at one time share one system lookup. The result is
// posted to the caller's context, which a work guard keeps busy until then:
// that context must outlive the lookup (the program's contexts live until
// the process ends).
boost::asio::awaitable<LookupResult> lookUpName(std::string host, std::uint16_t port,
                                                std::chrono::steady_clock::time_point deadline);

// At most this many lookups run at once; more wait in a queue (and leave it
// at their deadline). A pool thread ends after a while without work.
inline constexpr std::size_t maxLookupThreads = 32;
inline constexpr std::chrono::seconds lookupThreadIdleLimit{30};

// Pool threads alive now.
std::size_t lookupThreadsRunning();

} // namespace skarnveld
