#include "base/log_writer.hpp"

#include <utility>

namespace skarnveld {

LogWriter::LogWriter(Sink sink, DroppedLine droppedLine, std::size_t maxQueuedBytes)
    : sink_(std::move(sink)),
      droppedLine_(std::move(droppedLine)),
      maxQueuedBytes_(maxQueuedBytes),
      thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void LogWriter::post(std::string line) {
    {
        std::lock_guard lock(mutex_);
        bool fits = queuedBytes_ + line.size() <= maxQueuedBytes_ || queuedBytes_ == 0;
        if (dropped_ > 0 || !fits) {
            if (dropped_++ == 0) ++due_;  // the count, once the writer catches up
            return;
        }
        enqueue(std::move(line));
    }
    work_.notify_one();
}

void LogWriter::postAlways(std::string line) {
    {
        std::lock_guard lock(mutex_);
        enqueue(std::move(line));
    }
    work_.notify_one();
}

// The mutex is held.
void LogWriter::enqueue(std::string line) {
    queuedBytes_ += line.size();
    ++due_;
    queue_.push_back({std::move(line), std::exchange(dropped_, 0)});
}

bool LogWriter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto target = due_;
    return progress_.wait_for(lock, limit, [&] { return done_ >= target; });
}

void LogWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !queue_.empty() || dropped_ > 0 || stopping_; });
        if (!queue_.empty()) {
            Entry entry = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            if (entry.droppedBefore > 0) sink_(droppedLine_(entry.droppedBefore));
            sink_(entry.line);
            lock.lock();
            queuedBytes_ -= entry.line.size();
            done_ += entry.droppedBefore > 0 ? 2 : 1;
        } else if (dropped_ > 0) {
            // Caught up: the count goes out, and lines are taken again.
            std::size_t dropped = std::exchange(dropped_, 0);
            lock.unlock();
            sink_(droppedLine_(dropped));
            lock.lock();
            ++done_;
        } else {
            return;  // stopping, and everything is written
        }
        progress_.notify_all();
    }
}

} // namespace skarnveld
