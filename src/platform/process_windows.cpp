/*
 * Does nothing, because Windows has no SIGPIPE to ignore.
 */
#include "platform/process.hpp"

namespace skarnveld {

void ignoreBrokenPipeSignal() {}

} // namespace skarnveld
