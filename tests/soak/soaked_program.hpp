#pragma once
// skarnveld as the soak scenarios run it: a child process on 127.0.0.1, a
// free port, no page folder, its log in a scratch file that nobody has to
// pump, and its descriptors and memory read from /proc.

#include "support/child_process.hpp"

#include <optional>
#include <string>
#include <sys/types.h>

namespace skarnveld::soak {

class SoakedProgram {
public:
    // `fileLimit`: the descriptor limit to start it with (soft and hard);
    // otherwise it inherits ours. Throws when it does not come up in 10 s.
    // With SOAK_KEEP_LOG set in the environment its log is kept.
    // `processor`: the one processor it runs on; otherwise ours.
    SoakedProgram(const std::string& binary, std::optional<unsigned> fileLimit,
                  std::optional<int> processor = std::nullopt);
    ~SoakedProgram();
    SoakedProgram(const SoakedProgram&) = delete;
    SoakedProgram& operator=(const SoakedProgram&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return child_.pid(); }
    // Everything it has logged so far.
    std::string log();
    // How it ended, when it has.
    std::optional<std::string> ended() { return child_.endedHow(); }
    // Open descriptors, resident and peak resident memory (KiB).
    int fds() const;
    long rssKib() const { return statusKib("VmRSS"); }
    long peakRssKib() const { return statusKib("VmHWM"); }

private:
    long statusKib(const char* key) const;
    testing::ChildProcess child_;
    int port_ = 0;
};

} // namespace skarnveld::soak
