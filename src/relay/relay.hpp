#pragma once
// Copying bytes between the browser's WebSocket and the destination's TCP
// connection until either side ends.

#include "log.hpp"
#include "relay/own_listener.hpp"
#include "wsconn/ws_conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace skarnveld {

// Dials host:port within 10 s, logs the address once ("-> %s") or the
// failure once per message, then relays. After a failed dial the WebSocket
// is closed without a close frame. Returns when the bridge is over.
// A destination that reaches `own` fails like a dial that was refused.
boost::asio::awaitable<void> dialAndRelay(std::unique_ptr<WsConn> ws, std::string host, std::uint16_t port,
                                          OnceLog& logOnce, OwnListener own);

// Faults a test injects into a bridge; the program passes none.
struct RelayFaults {
    std::function<void()> beforeDestinationWrite;  // may throw
    // Called before each splice from the destination; an error it returns
    // stands in for the one splice would have given.
    std::function<boost::system::error_code()> beforeSplice;
};

// Server-to-browser on the calling coroutine, browser-to-server on a second
// one on the same executor. Server-to-browser bytes go as one message per
// read of the destination: short ones through a room in the WebSocket
// connection, long ones through a kernel pipe where the system can splice (a
// pipe from the worker's pool held only while a message is in transit), else
// through the bridge's buffer; browser-to-server bytes are unmasked, so
// always copied. Whichever direction ends first, however it ends, ends
// both connections: each is shut after the bytes already passed to it and
// closed once its peer has them. Returns when the server-to-browser
// direction has ended.
// `faults`, when given, must outlive the bridge.
boost::asio::awaitable<void> relay(std::unique_ptr<WsConn> ws, boost::asio::ip::tcp::socket tcp,
                                   const RelayFaults* faults = nullptr);

inline constexpr std::chrono::seconds dialTimeLimit{10};
inline constexpr std::size_t relayBufferSize = 65536;
// How long a bridge's connection, once ended, waits for its peer to take
// the last bytes before it is closed.
inline constexpr std::chrono::seconds bridgeEndTimeLimit{5};

} // namespace skarnveld
