#include "platform/process.hpp"

namespace skarnveld {

void ignoreBrokenPipeSignal() {}

std::optional<int> statusSignal() { return std::nullopt; }

void holdStatusSignal() {}
void takeStatusSignal() {}

} // namespace skarnveld
