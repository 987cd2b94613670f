#include "relay/name_lookups.hpp"

#include "base/ascii.hpp"
#include "net/posted_result.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
using Wait = PostedResult<LookupResult>;
}

// The names being looked up now, shared with the jobs, which retire
// themselves from it. Its mutex guards the table and every job's waits and
// deadline; the pool may hold its own lock while a job takes this one, so
// this one is never held while calling the pool.
struct LookupPool::Names : std::enable_shared_from_this<LookupPool::Names> {
    explicit Names(ResolveName resolve) : resolve(std::move(resolve)) {}
    struct Job;

    // A new job for the pool to run, or none when the name's lookup is
    // queued or running already: its result then serves this wait too.
    std::shared_ptr<Job> add(const std::string& host, std::uint16_t port, Clock::time_point deadline, Wait wait);

    const ResolveName resolve;
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Job>> jobs;  // queued or running, by lower-case name
};

// One system lookup and everyone waiting for it.
struct LookupPool::Names::Job final : BlockingWorkPool::Work {
    Job(std::shared_ptr<Names> names, std::string host, std::string key, Clock::time_point deadline)
        : names(std::move(names)), host(std::move(host)), key(std::move(key)), deadline(deadline) {}

    void run() override {
        // The port is set afterwards, so one lookup serves every port.
        std::vector<tcp::endpoint> endpoints;
        boost::system::error_code ec = names->resolve(host, endpoints);
        if (ec) endpoints.clear();
        std::lock_guard lock(names->mutex);
        retire(ec, endpoints, true);
    }

    void fail(std::error_code error) override {
        std::lock_guard lock(names->mutex);
        retire(error, {}, true);
    }

    // Once every wait has been given up, the job never starts.
    bool dropIfExpired(Clock::time_point now) override {
        std::lock_guard lock(names->mutex);
        if (deadline > now) return false;
        retire({}, {}, false);  // a result that says the deadline came first
        return true;
    }

    // The job leaves the table (a later lookup of its name is a new job),
    // and its waits get the result. Under the names' lock.
    void retire(boost::system::error_code ec, const std::vector<tcp::endpoint>& endpoints, bool done) {
        names->jobs.erase(key);
        for (auto& [wait, port] : waits) {
            LookupResult result{done, ec, endpoints};
            for (auto& endpoint : result.endpoints) endpoint.port(port);
            std::move(wait).post(std::move(result));
        }
        waits.clear();
    }

    const std::shared_ptr<Names> names;
    const std::string host;
    const std::string key;       // the name in lower case: one job per key at a time
    Clock::time_point deadline;  // the latest of its waits'
    std::vector<std::pair<Wait, std::uint16_t>> waits;
};

std::shared_ptr<LookupPool::Names::Job> LookupPool::Names::add(const std::string& host, std::uint16_t port,
                                                               Clock::time_point deadline, Wait wait) {
    std::lock_guard lock(mutex);
    std::string key = asciiLower(host);
    if (auto found = jobs.find(key); found != jobs.end()) {
        auto& job = *found->second;
        job.deadline = std::max(job.deadline, deadline);
        job.waits.emplace_back(std::move(wait), port);
        return nullptr;
    }
    // Names is only ever held by a shared_ptr: the pool's own and the jobs'.
    auto job = std::make_shared<Job>(shared_from_this(), host, key, deadline);
    job->waits.emplace_back(std::move(wait), port);
    jobs.emplace(std::move(key), job);
    return job;
}

boost::system::error_code resolveWithTheSystem(const std::string& host, std::vector<tcp::endpoint>& endpoints) {
    asio::io_context context(1);  // the synchronous resolver needs one; it is never run
    tcp::resolver resolver(context);
    boost::system::error_code ec;
    // No flags: every address the system knows, in its order.
    auto results = resolver.resolve(host, "0", tcp::resolver::flags(), ec);
    if (!ec)
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return ec;
}

LookupPool::LookupPool(ResolveName resolve, std::size_t maxThreads, std::chrono::milliseconds idleLimit)
    : names_(std::make_shared<Names>(std::move(resolve))), threads_(maxThreads, idleLimit) {}

LookupPool::~LookupPool() = default;

asio::awaitable<LookupResult> LookupPool::lookUp(std::string host, std::uint16_t port, Clock::time_point deadline) {
    Wait wait(co_await asio::this_coro::executor);
    if (auto job = names_->add(host, port, deadline, wait)) threads_.submit(std::move(job));
    auto result = co_await wait.wait(deadline);
    co_return result ? std::move(*result) : LookupResult{};  // not done: the deadline came first
}

asio::awaitable<LookupResult> lookUpName(std::string host, std::uint16_t port, Clock::time_point deadline) {
    // Never destroyed: its threads may still run while the process ends.
    static auto* pool = new LookupPool(resolveWithTheSystem, maxLookupThreads, lookupThreadIdleLimit);
    co_return co_await pool->lookUp(std::move(host), port, deadline);
}

} // namespace skarnveld
