#pragma once
// Why a bridge ends: the phase that decides how closeBoth closes its
// connections, what a failure of either side says about that, and the
// counter each end counts under.

#include "base/counters.hpp"
#include "wsconn/ws_error.hpp"

#include <boost/system/error_code.hpp>

namespace skarnveld {

// Where a bridge is in its life. It relays until a pump leaves. A pump that
// leaves for a reason it can tell records it on its way out (endsBecause);
// closeBoth, which that pump then runs, acts on it and keeps it as the
// cause the bridge's end counts under. Once closed, a pump that finds the
// phase so after an await leaves, whatever the await brought.
enum class Phase {
    relaying,
    serverReadToEnd,   // the destination's stream ended
    browserOutOfTime,  // a write to the browser was given up (see outOfTime)
    serverOutOfTime,   // a write to the destination was given up
    // These only say why; both connections close as from relaying.
    browserClosed,         // its close frame, or its connection ended
    serverReset,           // the destination's connection was reset or broken off
    peerVanished,          // the system gave up on a peer that stopped answering
    browserBrokeProtocol,  // a frame the protocol does not allow
    failed,                // anything else
    closed,                // closeBoth ran: both connections are ending
};

// Why the bridge ends when reading from or sending to the browser failed.
Phase whyBrowserFailed(const WsError& error);
// Why it ends when reading from or writing to the destination failed with
// `ec` (a stream that ended cleanly is serverReadToEnd, decided by the
// reader itself).
Phase whyServerFailed(const boost::system::error_code& ec);

// The cause of a bridge that ended `first` once a pump, after the end,
// brings back `later`. A side that the system gave up on reports the
// time-out to one call only: the other pump, had it run first, saw the end
// or the reset that the time-out left behind.
Phase endCause(Phase first, Phase later);

// The counter a bridge that ends `why` counts under; `relaying` is an end
// whose cause no pump saw (an escaping exception).
Counter endCounter(Phase why);

} // namespace skarnveld
