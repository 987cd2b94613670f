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

} // namespace
} // namespace skarnveld
