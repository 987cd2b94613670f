/*
 * Ignores SIGPIPE process-wide, so such writes fail with EPIPE.
 */
#include "platform/process.hpp"

#include <csignal>

namespace skarnveld {

void ignoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

} // namespace skarnveld
