#include "relay/bridge_end.hpp"

#include <boost/asio/error.hpp>

namespace skarnveld {
namespace asio = boost::asio;

namespace {

// The system gave up on a peer that stopped answering: keep-alive probes
// unanswered, or bytes unacknowledged past the limit (timed_out; Windows
// tells a failed keep-alive as a network reset and a retransmission time-out
// as an aborted connection), or the way to it went.
bool systemGaveUp(const boost::system::error_code& ec) {
    return ec == asio::error::timed_out || ec == asio::error::network_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::host_unreachable ||
           ec == asio::error::network_unreachable;
}

// The peer ended or reset its connection.
bool peerEnded(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

} // namespace

Phase whyBrowserFailed(const WsError& error) {
    switch (error.kind) {
    case WsError::Kind::closed:
    case WsError::Kind::closeSent:  // sent only in answer to the browser's own
        return Phase::browserClosed;
    case WsError::Kind::protocol:
    case WsError::Kind::readLimit:  // a length no frame may have
        return Phase::browserBrokeProtocol;
    case WsError::Kind::network:
        if (systemGaveUp(error.error)) return Phase::peerVanished;
        if (peerEnded(error.error)) return Phase::browserClosed;
        return Phase::failed;
    case WsError::Kind::timeout:
    case WsError::Kind::outOfMemory:
        return Phase::failed;
    }
    return Phase::failed;
}

Phase whyServerFailed(const boost::system::error_code& ec) {
    if (systemGaveUp(ec)) return Phase::peerVanished;
    if (peerEnded(ec)) return Phase::serverReset;
    return Phase::failed;
}

Phase endCause(Phase first, Phase later) {
    const bool endOrReset =
        first == Phase::browserClosed || first == Phase::serverReset || first == Phase::serverReadToEnd;
    return endOrReset && later == Phase::peerVanished ? later : first;
}

Counter endCounter(Phase why) {
    switch (why) {
    case Phase::serverReadToEnd:
    case Phase::serverReset:
        return Counter::endDestinationClosed;
    case Phase::browserOutOfTime:
    case Phase::serverOutOfTime:
        return Counter::endStalledGivenUp;
    case Phase::browserClosed:
        return Counter::endBrowserClosed;
    case Phase::peerVanished:
        return Counter::endVanishedPeer;
    case Phase::browserBrokeProtocol:
        return Counter::endProtocolError;
    case Phase::relaying:
    case Phase::failed:
    case Phase::closed:
        return Counter::endOther;
    }
    return Counter::endOther;
}

} // namespace skarnveld
