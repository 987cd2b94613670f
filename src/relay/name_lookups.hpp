#pragma once
// Name lookups off the workers. The system resolver blocks its caller and
// cannot be interrupted, so each lookup runs on a thread of a small pool that
// the whole process shares: a lookup that its name server never answers
// holds one pool thread, never a worker, and never a lookup queued behind
// it while a thread is free.

#include "net/blocking_work_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace skarnveld {

struct LookupResult {
    bool done = false;  // false: the deadline came first
    boost::system::error_code error;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // the system's order, with `port`
};

// How a pool thread asks for the addresses of a name: blocking, in the
// system's order, with port 0.
using ResolveName =
    std::function<boost::system::error_code(const std::string& host, std::vector<boost::asio::ip::tcp::endpoint>&)>;
// The system resolver.
boost::system::error_code resolveWithTheSystem(const std::string& host,
                                               std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// Threads that look names up for coroutines on any thread. Lookups of one
// name (in any letter case) at one time share one call of `resolve`. At
// most `maxThreads` run at once; more wait in a queue, and leave it at
// their deadline. A pool thread ends after `idleLimit` without work. The
// threads share what the lookups need, so the pool may go while they still
// run.
class LookupPool {
public:
    LookupPool(ResolveName resolve, std::size_t maxThreads, std::chrono::milliseconds idleLimit);
    ~LookupPool();
    LookupPool(const LookupPool&) = delete;
    LookupPool& operator=(const LookupPool&) = delete;

    // The addresses of `host`, waited for until `deadline` at the latest. A
    // lookup given up stays on its pool thread until `resolve` returns, and
    // its result goes nowhere; one still queued at its deadline never
    // starts. The result is posted to the caller's context, which a work
    // guard keeps busy until then: that context must outlive the lookup.
    boost::asio::awaitable<LookupResult> lookUp(std::string host, std::uint16_t port,
                                                std::chrono::steady_clock::time_point deadline);

private:
    struct Names;
    std::shared_ptr<Names> names_;
    BlockingWorkPool threads_;
};

// The process's pool: the system resolver, at most 32 threads, each ending
// after 30 s without work. It lives until the process ends.
inline constexpr std::size_t maxLookupThreads = 32;
inline constexpr std::chrono::seconds lookupThreadIdleLimit{30};
boost::asio::awaitable<LookupResult> lookUpName(std::string host, std::uint16_t port,
                                                std::chrono::steady_clock::time_point deadline);

} // namespace skarnveld
