#pragma once
// While one lives, this process may open no more descriptors: its limit is
// lowered to the lowest descriptor that is free. POSIX only.

#include <sys/resource.h>
#include <unistd.h>

namespace skarnveld::testing {

class NoMoreDescriptors {
public:
    NoMoreDescriptors() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        int lowestFree = ::dup(0);
        if (lowestFree < 0) return;
        ::close(lowestFree);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);  // not one more descriptor
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~NoMoreDescriptors() { restore(); }
    NoMoreDescriptors(const NoMoreDescriptors&) = delete;
    NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;

    // Whether the limit was lowered (and not yet restored).
    bool lowered() const { return lowered_; }
    // The limit as it was, before the end of the scope.
    void restore() {
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        lowered_ = false;
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

} // namespace skarnveld::testing
