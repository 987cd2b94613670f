#include "base/log_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skarnveld {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

// A stream the test holds: while held it takes a line only when allowed to,
// and it keeps each write it takes as one entry.
class HeldStream {
public:
    void write(std::string_view line) {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_ || permits_ > 0; });
        if (held_) --permits_;
        writes_.emplace_back(line);
    }
    void hold() { set([this] { held_ = true; }); }
    void release() { set([this] { held_ = false; }); }
    void allow(int writes) { set([&] { permits_ += writes; }); }

    // Whether the writer has begun its `count`th write within 5 s.
    bool started(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, seconds(5), [&] { return started_ >= count; });
    }
    Lines writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    template <class Change> void set(Change change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int permits_ = 0;
    int started_ = 0;
    Lines writes_;
};

std::string countLine(std::size_t dropped) { return "dropped " + std::to_string(dropped) + "\n"; }

// A writer on a held stream; the stream is let go before the writer stops,
// whatever the test did.
struct Held {
    explicit Held(std::size_t maxQueuedBytes)
        : writer([this](std::string_view line) { stream.write(line); }, countLine, maxQueuedBytes) {}
    ~Held() { stream.release(); }

    HeldStream stream;
    LogWriter writer;
};

// Ten bytes, newline included.
std::string line(char c) { return std::string(9, c) + "\n"; }

TEST(LogWriter, EachLineIsOneWholeWriteInTheOrderEachThreadPostedIt) {
    constexpr int threadCount = 4, perThread = 300;
    // Thread and line number first, then a length that varies.
    auto numbered = [](int t, int i) {
        return std::to_string(t) + " " + std::to_string(i) + " " + std::string(i % 97, '.') + "\n";
    };
    Held log(1 << 20);  // room for all of them
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) log.writer.post(numbered(t, i));
        });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(log.writer.flush(seconds(5)));

    Lines writes = log.stream.writes();
    ASSERT_EQ(writes.size(), std::size_t{threadCount * perThread});
    std::map<int, int> next;  // per thread, the number its next line must carry
    for (const auto& write : writes) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(write.c_str(), "%d %d ", &t, &i), 2) << write;
        ASSERT_EQ(i, next[t]++) << "out of order: " << write;
        EXPECT_EQ(write, numbered(t, i));
    }
}

TEST(LogWriter, FullQueueDropsUntilTheWriterCatchesUpThenCountsThem) {
    Held log(30);  // three lines, the one being written included
    log.stream.hold();
    log.writer.post(line('a'));
    ASSERT_TRUE(log.stream.started(1));  // 'a' is being written
    log.writer.post(line('b'));
    log.writer.post(line('c'));
    log.writer.post(line('d'));  // full
    log.stream.allow(1);
    ASSERT_TRUE(log.stream.started(2));  // 'a' written, 'b' being written
    log.writer.post(line('e'));  // there is room, but the writer has not caught up
    log.stream.release();
    ASSERT_TRUE(log.writer.flush(seconds(5)));
    EXPECT_EQ(log.stream.writes(), (Lines{line('a'), line('b'), line('c'), countLine(2)}));

    // Caught up: lines are taken again, with no second count.
    log.writer.post(line('f'));
    log.writer.post(line('g'));
    ASSERT_TRUE(log.writer.flush(seconds(5)));
    EXPECT_EQ(log.stream.writes(), (Lines{line('a'), line('b'), line('c'), countLine(2), line('f'), line('g')}));
}

TEST(LogWriter, LineLongerThanTheBoundIsTakenOnlyWhenNothingElseWaits) {
    Held log(16);
    std::string longLine(40, 'L');
    longLine += '\n';
    log.stream.hold();
    log.writer.post(longLine);
    ASSERT_TRUE(log.stream.started(1));
    log.writer.post(longLine);
    log.stream.release();
    ASSERT_TRUE(log.writer.flush(seconds(5)));
    EXPECT_EQ(log.stream.writes(), (Lines{longLine, countLine(1)}));
}

TEST(LogWriter, PostAlwaysGoesPastTheBoundAfterTheCountOfThoseDropped) {
    Held log(10);
    log.stream.hold();
    log.writer.post(line('a'));
    ASSERT_TRUE(log.stream.started(1));
    log.writer.post(line('b'));  // dropped
    log.writer.postAlways("fatal\n");
    log.stream.release();
    ASSERT_TRUE(log.writer.flush(seconds(5)));
    EXPECT_EQ(log.stream.writes(), (Lines{line('a'), countLine(1), "fatal\n"}));
}

TEST(LogWriter, FlushGivesUpOnAHeldStreamAndSucceedsOnceItMoves) {
    Held log(100);
    log.stream.hold();
    log.writer.post(line('a'));
    log.writer.post(line('b'));
    EXPECT_FALSE(log.writer.flush(milliseconds(50)));
    EXPECT_EQ(log.stream.writes(), Lines{});
    log.stream.release();
    ASSERT_TRUE(log.writer.flush(seconds(5)));
    EXPECT_EQ(log.stream.writes(), (Lines{line('a'), line('b')}));
}

} // namespace
} // namespace skarnveld
