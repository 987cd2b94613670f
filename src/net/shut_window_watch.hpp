#pragma once
// The limit on how long a connection's bytes may stay unacknowledged, kept
// off while its peer is alive but reads nothing.
//
// With data in flight keep-alive does not probe, so a peer that vanished
// would be noticed only when retransmission gives up, after a quarter of an
// hour; the limit ends such a connection in a minute. But Linux counts the
// probes of a shut window against the same limit, answered or not, and
// would end a peer that only stopped reading. A peer that reads nothing must
// only slow its sender, so while the window is shut and the peer answers,
// the limit is off; once it is open again, or the peer stops answering, it
// is back on (and the system then ends a peer that has been silent past it).

#include "platform/socket_tuning.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace skarnveld {

// Whether the limit should hold on a connection in `state`: not while the
// peer's window is shut (nothing in flight, bytes waiting) and the peer
// answers the system's probes.
bool unacknowledgedLimitShouldHold(const SendState& state);

// How often a bridge looks at its connections: well inside the limit, so
// the limit is off before a window shut since the last look could reach it.
constexpr std::chrono::milliseconds shutWindowLookInterval(std::chrono::milliseconds limit) { return limit / 4; }

// One connection's limit: set when its bridge starts, followed at every look.
class ShutWindowWatch {
public:
    // Sets the limit on `socket`; false where the system has none, and then
    // there is nothing to follow.
    bool start(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);
    // Turns the limit off or on again as the connection's state asks;
    // whether bytes wait there to be sent. Without any, no window probe
    // can end the connection until something is sent again.
    bool follow(boost::asio::ip::tcp::socket& socket);

private:
    std::chrono::milliseconds limit_{0};
    bool on_ = false;
};

} // namespace skarnveld
