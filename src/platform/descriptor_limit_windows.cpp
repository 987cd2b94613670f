#include "platform/descriptor_limit.hpp"

namespace skarnveld {

// Windows limits sockets by memory only; the file handles the C runtime
// numbers are not used here.
std::optional<std::size_t> descriptorLimit() { return std::nullopt; }

std::optional<std::size_t> descriptorsOpenNow() { return std::nullopt; }

SpareDescriptor::SpareDescriptor() = default;

SpareDescriptor::~SpareDescriptor() = default;

bool SpareDescriptor::release() { return false; }

bool SpareDescriptor::restore() { return false; }

} // namespace skarnveld
