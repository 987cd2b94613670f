#include "relay/name_lookups.hpp"

#include "ascii.hpp"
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

class LookupPool {
public:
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
        if (idle_ == 0 && threads_ < maxLookupThreads) startThread();
        else wake_.notify_one();
    }

    std::size_t threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    void startThread() {
        try {
            std::thread([this] { serve(); }).detach();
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
        asio::io_context context(1);  // the synchronous resolver needs one; it is never run
        tcp::resolver resolver(context);
        std::unique_lock lock(mutex_);
        for (;;) {
            dropExpired(Clock::now());
            if (queue_.empty()) {
                ++idle_;
                bool woken = wake_.wait_for(lock, lookupThreadIdleLimit, [this] { return !queue_.empty(); });
                --idle_;
                if (!woken) break;
                continue;
            }
            auto job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            boost::system::error_code ec;
            // No flags: every address the system knows, in its order. The
            // port is set afterwards, so one lookup serves every port.
            auto results = resolver.resolve(job->host, "0", tcp::resolver::flags(), ec);
            std::vector<tcp::endpoint> endpoints;
            if (!ec)
                for (const auto& entry : results) endpoints.push_back(entry.endpoint());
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

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::unordered_map<std::string, std::shared_ptr<Job>> jobs_;  // queued or running, by lower-case name
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

// Never destroyed: detached pool threads may still use it while the
// process ends.
LookupPool& pool() {
    static auto* instance = new LookupPool;
    return *instance;
}

} // namespace

asio::awaitable<LookupResult> lookUpName(std::string host, std::uint16_t port, Clock::time_point deadline) {
    auto wait = std::make_shared<Wait>(co_await asio::this_coro::executor);
    wait->signal.expires_at(deadline);
    pool().add(host, port, deadline, wait);
    // Ends when the result's handler cancels the timer, or at the deadline.
    co_await wait->signal.async_wait(asTuple);
    co_return wait->result;
}

std::size_t lookupThreadsRunning() { return pool().threads(); }

} // namespace skarnveld
