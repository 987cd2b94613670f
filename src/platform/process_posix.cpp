#include "platform/process.hpp"

#include <csignal>

namespace skarnveld {

void ignoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

std::optional<int> statusSignal() { return SIGUSR1; }

} // namespace skarnveld
