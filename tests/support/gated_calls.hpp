#pragma once
// Blocking calls that a test holds, for tests of the threads that make
// them: each call passes under a name once the test opens that name's gate.
// Records the order the calls started in and how many waited at once. Share
// it by shared_ptr with whatever calls it, so that a call still waiting when
// a test ends touches nothing freed.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace skarnveld::testing {

class GatedCalls {
public:
    struct Passage {
        std::size_t number = 0;  // 1 for the first call to start, and so on
        bool opened = false;     // false: the gate stayed shut for 20 s
    };

    // Blocks until `name`'s gate is open, or 20 s pass.
    Passage pass(const std::string& name) {
        using namespace std::chrono_literals;
        std::unique_lock lock(mutex_);
        started_.push_back(name);
        Passage passage{started_.size(), false};
        mostAtOnce_ = std::max(mostAtOnce_, ++waiting_);
        changed_.notify_all();
        passage.opened = changed_.wait_for(lock, 20s, [&] { return open_.count(name) > 0; });
        --waiting_;
        return passage;
    }

    void open(const std::string& name) {
        std::lock_guard lock(mutex_);
        open_.insert(name);
        changed_.notify_all();
    }

    // Waits until `count` calls have started; whether they did within 10 s.
    bool waitForStarts(std::size_t count) {
        using namespace std::chrono_literals;
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return started_.size() >= count; });
    }

    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

    int mostAtOnce() {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> open_;
    std::vector<std::string> started_;
    int waiting_ = 0;
    int mostAtOnce_ = 0;
};

} // namespace skarnveld::testing
