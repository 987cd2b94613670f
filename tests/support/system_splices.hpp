#pragma once
// Whether this system moves bytes through kernel pipes (Linux's splice);
// where it does not, every bridge copies and no pipe is ever lent.

#include "platform/splice.hpp"

namespace skarnveld::testing {

// Asks the calling thread's pool for a pipe, which goes back to it at once.
inline bool systemSplices() {
    boost::system::error_code ec;
    PooledPipe::take(ec);
    return !spliceUnsupported(ec);
}

} // namespace skarnveld::testing
