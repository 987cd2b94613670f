#pragma once
// A bounded queue of log lines that one thread of its own writes, one write
// per line and in order, so that a stream that stops taking lines (a pipe
// nobody reads, a console paused by a selection) never holds up the threads
// that log.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace skarnveld {

class LogWriter {
public:
    // Writes one whole line; may block for as long as the stream does.
    using Sink = std::function<void(std::string_view line)>;
    // The line that says how many lines were dropped.
    using DroppedLine = std::function<std::string(std::size_t dropped)>;

    // Lines wait while they add up to at most `maxQueuedBytes` (the line being
    // written included).
    LogWriter(Sink sink, DroppedLine droppedLine, std::size_t maxQueuedBytes);
    // Writes what is queued, then stops the thread: waits for the sink.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues `line` (its newline included) and returns at once. When it does
    // not fit, it is counted and dropped, and so is every line after it
    // until the writer has caught up with the queue; then the count is
    // written as a line of its own. A line longer than the whole bound is
    // queued when nothing else is.
    void post(std::string line);
    // Queues `line` whatever the bound, after the count of any lines dropped
    // before it: for the last line before the process ends.
    void postAlways(std::string line);
    // Waits until the lines posted (and the counts due) before this call are
    // written, at most `limit`; false when the time ran out.
    bool flush(std::chrono::milliseconds limit);

private:
    struct Entry {
        std::string line;
        std::size_t droppedBefore = 0;  // written as a count before the line
    };

    void enqueue(std::string line);
    void run();

    Sink sink_;
    DroppedLine droppedLine_;
    const std::size_t maxQueuedBytes_;

    std::mutex mutex_;
    std::condition_variable work_;      // to the writer: something to write, or stop
    std::condition_variable progress_;  // to flush(): something was written
    std::deque<Entry> queue_;
    std::size_t queuedBytes_ = 0;  // lines in the queue and the one being written
    std::size_t dropped_ = 0;      // since the last line queued; while above zero, lines are dropped
    // Writes due (lines and counts) and writes done, for flush().
    std::uint64_t due_ = 0;
    std::uint64_t done_ = 0;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once everything above is ready
};

} // namespace skarnveld
