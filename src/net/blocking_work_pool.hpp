#pragma once
// Threads for work that blocks its thread and cannot be interrupted (a name
// lookup, reading a large folder), so that it never runs on a worker. A
// thread is made when queued work outnumbers the idle threads that could
// take it, up to a cap; beyond the cap work waits in a queue and is taken
// oldest first; a thread ends after the idle limit without work. Results go
// back to whoever asked through a PostedResult (net/posted_result.hpp).

#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>

namespace skarnveld {

class BlockingWorkPool {
public:
    // One piece of work: the pool calls exactly one of `run`, `fail`, or
    // `dropIfExpired` returning true, and holds no lock of its own while
    // `run` runs. `fail` and `dropIfExpired` are called under the pool's
    // lock: they may take a lock of their own, never the pool's.
    class Work {
    public:
        virtual ~Work() = default;
        // On a pool thread.
        virtual void run() = 0;
        // Instead of `run`: no thread could be made and none is running.
        virtual void fail(std::error_code error) = 0;
        // Asked of the work at the front of the queue before it starts:
        // whether, at `now`, nobody waits for it any more. Work that says
        // so has answered for itself and never starts.
        virtual bool dropIfExpired(std::chrono::steady_clock::time_point) { return false; }
    };

    struct Counts {
        std::size_t threads = 0;  // alive
        std::size_t idle = 0;     // of those, waiting for work
        bool operator==(const Counts&) const = default;
    };

    BlockingWorkPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit);
    // The threads share the pool's state, so the pool may go while they run:
    // the work queued and running still runs, and each thread ends as soon
    // as the queue is empty rather than after the idle limit.
    ~BlockingWorkPool();
    BlockingWorkPool(const BlockingWorkPool&) = delete;
    BlockingWorkPool& operator=(const BlockingWorkPool&) = delete;

    // From any thread.
    void submit(std::shared_ptr<Work> work);

    Counts counts() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace skarnveld
