#include "net/spawn.hpp"

#include "base/log.hpp"

#include <stdexcept>

namespace skarnveld {

void LogEscapedException::operator()(std::exception_ptr failure) const {
    // A null pointer means the coroutine ended normally.
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logLine("%s: internal error: %v", {layer, e.what()});
    } catch (...) {
        logLine("%s: internal error", {layer});
    }
}

} // namespace skarnveld
