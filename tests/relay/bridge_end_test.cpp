// Why a bridge ends, from what its failing side reported: the cause each
// failure counts under, and that none of them changes how closeBoth closes.

#include "relay/bridge_end.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <string>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using boost::system::error_code;

// The phases that close a connection otherwise than from relaying: no
// failure may lead there, only the pump that sees the clean end or the
// stall's own give-up.
bool closesItsOwnWay(Phase phase) {
    return phase == Phase::serverReadToEnd || phase == Phase::browserOutOfTime || phase == Phase::serverOutOfTime;
}

TEST(BridgeEnd, ABrowserFailureCountsUnderWhatItSays) {
    struct Case {
        const char* what;
        WsError error;
        Counter counted;
    } cases[] = {
        {"its close frame", WsError::closed(1000, ""), Counter::endBrowserClosed},
        {"its stream ended", WsError::closed(1006, "unexpected EOF"), Counter::endBrowserClosed},
        {"our answer to its close went out", WsError::of(WsError::Kind::closeSent), Counter::endBrowserClosed},
        {"it reset", WsError::network(asio::error::connection_reset), Counter::endBrowserClosed},
        {"it had gone before a write", WsError::network(asio::error::broken_pipe), Counter::endBrowserClosed},
        {"a reserved bit", WsError::protocol("RSV1 set"), Counter::endProtocolError},
        {"a length no frame may have", WsError::of(WsError::Kind::readLimit), Counter::endProtocolError},
        {"keep-alive or unacknowledged bytes", WsError::network(asio::error::timed_out), Counter::endVanishedPeer},
        {"Windows' failed keep-alive", WsError::network(asio::error::network_reset), Counter::endVanishedPeer},
        {"Windows' retransmission time-out", WsError::network(asio::error::connection_aborted),
         Counter::endVanishedPeer},
        {"no way to it any more", WsError::network(asio::error::host_unreachable), Counter::endVanishedPeer},
        {"a wait cancelled", WsError::network(asio::error::operation_aborted), Counter::endOther},
        {"no memory for its message", WsError::of(WsError::Kind::outOfMemory), Counter::endOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Phase why = whyBrowserFailed(c.error);
        EXPECT_FALSE(closesItsOwnWay(why));
        EXPECT_EQ(endCounter(why), c.counted);
    }
}

TEST(BridgeEnd, ADestinationFailureCountsUnderWhatItSays) {
    struct Case {
        error_code ec;
        Counter counted;
    } cases[] = {
        {asio::error::connection_reset, Counter::endDestinationClosed},
        {asio::error::broken_pipe, Counter::endDestinationClosed},
        {asio::error::timed_out, Counter::endVanishedPeer},
        {asio::error::network_unreachable, Counter::endVanishedPeer},
        {asio::error::operation_aborted, Counter::endOther},
        {asio::error::bad_descriptor, Counter::endOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ec.message());
        const Phase why = whyServerFailed(c.ec);
        EXPECT_FALSE(closesItsOwnWay(why));
        EXPECT_EQ(endCounter(why), c.counted);
    }
}

// What the other pump brings back after the end: a time-out takes the place
// of the end or reset it leaves behind, nothing else changes the cause.
TEST(BridgeEnd, ALaterTimeOutNamesTheEndItLeftBehind) {
    struct Case {
        Phase first, later, cause;
    } cases[] = {
        {Phase::browserClosed, Phase::peerVanished, Phase::peerVanished},
        {Phase::serverReset, Phase::peerVanished, Phase::peerVanished},
        {Phase::serverReadToEnd, Phase::peerVanished, Phase::peerVanished},
        {Phase::browserOutOfTime, Phase::peerVanished, Phase::browserOutOfTime},  // the give-up's own time-out
        {Phase::serverOutOfTime, Phase::peerVanished, Phase::serverOutOfTime},
        {Phase::browserBrokeProtocol, Phase::peerVanished, Phase::browserBrokeProtocol},
        {Phase::relaying, Phase::peerVanished, Phase::relaying},
        {Phase::browserClosed, Phase::serverReset, Phase::browserClosed},
        {Phase::serverReset, Phase::failed, Phase::serverReset},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(endCause(c.first, c.later), c.cause)
            << static_cast<int>(c.first) << " then " << static_cast<int>(c.later);
    }
}

} // namespace
} // namespace skarnveld
