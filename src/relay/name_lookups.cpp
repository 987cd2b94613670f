#include "relay/name_lookups.hpp"

#include "base/ascii.hpp"
#include "net/as_tuple.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One caller's wait, on its own worker. Only that worker touches it, through
// the handler the pool posts there.
struct Wait {
    explicit Wait(const asio::any_io_executor& executor)
        : signal(executor), work(asio::make_work_guard(executor)) {}
    asio::steady_timer signal;  // cancelled when the result is in
    asio::executor_work_guard<asio::any_io_executor> work;  // the worker's context lives until the result is in
    LookupResult result;
};

// One system lookup and everyone waiting for it.
struct Job {
    std::string host;
    std::string key;             // the name in lower case: one job per key at a time
    Clock::time_point deadline;  // the latest of its waits'
    std::vector<std::pair<std::shared_ptr<Wait>, std::uint16_t>> waits;
};

} // namespace

struct LookupPool::State : std::enable_shared_from_this<LookupPool::State> {
    State(ResolveName resolve, std::size_t maxThreads, std::chrono::milliseconds idleLimit)
        : resolve(std::move(resolve)), maxThreads(maxThreads), idleLimit(idleLimit) {}

    void add(const std::string& host, std::uint16_t port, Clock::time_point deadline, std::shared_ptr<Wait> wait) {
        std::lock_guard lock(mutex_);
        dropExpired(Clock::now());
        std::string key = asciiLower(host);
        std::shared_ptr<Job> job;
        bool fresh = false;
        if (auto found = jobs_.find(key); found != jobs_.end()) {
            job = found->second;  // queued or running: its result serves this wait too
        } else {
            job = std::make_shared<Job>();
            job->host = host;
            job->key = key;
            job->deadline = deadline;
            jobs_.emplace(std::move(key), job);
            queue_.push_back(job);
            fresh = true;
        }
        job->deadline = std::max(job->deadline, deadline);
        job->waits.emplace_back(std::move(wait), port);
        if (!fresh) return;
        if (idle_ == 0 && threads_ < maxThreads) startThread();
        else wake_.notify_one();
    }

    void startThread() {
        try {
            std::thread([self = shared_from_this()] { self->serve(); }).detach();
            ++threads_;
        } catch (const std::system_error& e) {
            // Out of threads: a running one takes the job when it can; with
            // none running, every queued lookup fails now rather than at its
            // deadline.
            if (threads_ > 0) return;
            while (!queue_.empty()) {
                auto job = queue_.front();
                queue_.pop_front();
                retire(*job, e.code(), {}, true);
            }
        }
    }

    // A pool thread: takes the oldest job whose deadline has not passed,
    // looks it up without the lock, hands the result to every wait.
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            dropExpired(Clock::now());
            if (queue_.empty()) {
                ++idle_;
                bool woken = wake_.wait_for(lock, idleLimit, [this] { return !queue_.empty(); });
                --idle_;
                if (!woken) break;
                continue;
            }
            auto job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            // The port is set afterwards, so one lookup serves every port.
            std::vector<tcp::endpoint> endpoints;
            boost::system::error_code ec = resolve(job->host, endpoints);
            if (ec) endpoints.clear();
            lock.lock();
            retire(*job, ec, endpoints, true);
        }
        --threads_;
    }

    // Jobs at the front whose every wait has been given up never start.
    void dropExpired(Clock::time_point now) {
        while (!queue_.empty() && queue_.front()->deadline <= now) {
            auto job = queue_.front();
            queue_.pop_front();
            retire(*job, {}, {}, false);  // a result that says the deadline came first
        }
    }

    // The job leaves the table (a later lookup of its name is a new job),
    // and its waits get the result.
    void retire(Job& job, boost::system::error_code ec, const std::vector<tcp::endpoint>& endpoints, bool done) {
        jobs_.erase(job.key);
        finish(job, ec, endpoints, done);
    }

    static void finish(Job& job, boost::system::error_code ec, const std::vector<tcp::endpoint>& endpoints,
                       bool done) {
        for (auto& [wait, port] : job.waits) {
            LookupResult result{done, ec, endpoints};
            for (auto& endpoint : result.endpoints) endpoint.port(port);
            auto executor = wait->work.get_executor();
            asio::post(executor, [wait = std::move(wait), result = std::move(result)]() mutable {
                wait->result = std::move(result);
                wait->signal.cancel();
                wait->work.reset();
            });
        }
        job.waits.clear();
    }

    const ResolveName resolve;
    const std::size_t maxThreads;
    const std::chrono::milliseconds idleLimit;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::unordered_map<std::string, std::shared_ptr<Job>> jobs_;  // queued or running, by lower-case name
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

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
    : state_(std::make_shared<State>(std::move(resolve), maxThreads, idleLimit)) {}

LookupPool::~LookupPool() = default;

std::size_t LookupPool::threads() const {
    std::lock_guard lock(state_->mutex_);
    return state_->threads_;
}

asio::awaitable<LookupResult> LookupPool::lookUp(std::string host, std::uint16_t port, Clock::time_point deadline) {
    auto wait = std::make_shared<Wait>(co_await asio::this_coro::executor);
    wait->signal.expires_at(deadline);
    state_->add(host, port, deadline, wait);
    // Ends when the result's handler cancels the timer, or at the deadline.
    co_await wait->signal.async_wait(asTuple);
    co_return wait->result;
}

asio::awaitable<LookupResult> lookUpName(std::string host, std::uint16_t port, Clock::time_point deadline) {
    // Never destroyed: its threads may still run while the process ends.
    static auto* pool = new LookupPool(resolveWithTheSystem, maxLookupThreads, lookupThreadIdleLimit);
    co_return co_await pool->lookUp(std::move(host), port, deadline);
}

} // namespace skarnveld
