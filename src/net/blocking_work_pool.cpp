#include "net/blocking_work_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace skarnveld {
using Clock = std::chrono::steady_clock;

struct BlockingWorkPool::State : std::enable_shared_from_this<BlockingWorkPool::State> {
    State(std::size_t maxThreads, std::chrono::milliseconds idleLimit) : maxThreads(maxThreads), idleLimit(idleLimit) {}

    void submit(std::shared_ptr<Work> work) {
        std::lock_guard lock(mutex);
        dropExpired(Clock::now());
        queue.push_back(std::move(work));
        // A woken thread counts as idle until it has taken its work, so the
        // idle threads cover the queue only while they are at least as many.
        if (queue.size() > idle && threads < maxThreads) startThread();
        else wake.notify_one();
    }

    void startThread() {
        try {
            std::thread([state = shared_from_this()] { state->serve(); }).detach();
            ++threads;
        } catch (const std::system_error& e) {
            // Out of threads: a running one takes the work when it can; with
            // none running, everything queued fails now rather than waiting
            // for a thread that may never come.
            if (threads > 0) return;
            while (!queue.empty()) {
                auto work = std::move(queue.front());
                queue.pop_front();
                work->fail(e.code());
            }
        }
    }

    // A pool thread: takes the oldest work and runs it without the lock.
    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            dropExpired(Clock::now());
            if (queue.empty()) {
                if (stopping) break;
                ++idle;
                bool woken = wake.wait_for(lock, idleLimit, [this] { return !queue.empty() || stopping; });
                --idle;
                if (!woken) break;
                continue;
            }
            auto work = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            work->run();
            work.reset();  // what it owns is freed here too, not under the lock
            lock.lock();
        }
        --threads;
    }

    // Work at the front that nobody waits for any more never starts.
    void dropExpired(Clock::time_point now) {
        while (!queue.empty() && queue.front()->dropIfExpired(now)) queue.pop_front();
    }

    const std::size_t maxThreads;
    const std::chrono::milliseconds idleLimit;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Work>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;  // the pool has gone: no more work comes
};

BlockingWorkPool::BlockingWorkPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit)
    : state_(std::make_shared<State>(maxThreads, idleLimit)) {}

BlockingWorkPool::~BlockingWorkPool() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
}

void BlockingWorkPool::submit(std::shared_ptr<Work> work) { state_->submit(std::move(work)); }

BlockingWorkPool::Counts BlockingWorkPool::counts() const {
    std::lock_guard lock(state_->mutex);
    return {state_->threads, state_->idle};
}

} // namespace skarnveld
