#pragma once
// Copying bytes between the browser's WebSocket and the destination's TCP
// connection until either side ends.

#include "base/log.hpp"
#include "memory/open_connections.hpp"
#include "net/tune_connection.hpp"
#include "net/write_all.hpp"
#include "platform/descriptor_count.hpp"
#include "relay/next_read.hpp"
#include "relay/own_listener.hpp"
#include "wsconn/handshake.hpp"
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
// `counted` counts the bridge until the last of it is gone; the caller
// makes it on the bridge's thread, so that the bridge counts from before its
// coroutine first runs. `descriptors` counts its two sockets for as long
// (the destination's from before the dial opens it).
boost::asio::awaitable<void> dialAndRelay(std::unique_ptr<WsConn> ws, std::string host, std::uint16_t port,
                                          OnceLog& logOnce, OwnListener own, OpenConnection counted,
                                          CountedDescriptors descriptors);

// The settings a bridge's browser connection is opened with: the program's,
// with room for the relay's short messages in the connection's own block.
const UpgradeSettings& bridgeUpgradeSettings();

// Server-to-browser on the calling coroutine, browser-to-server on a second
// one on the same executor. Server-to-browser bytes go as one message per
// read of the destination: short ones through the room in the browser
// connection's block (see afterRead for when a read is short), long ones
// through a kernel pipe where the system can splice (a pipe from the
// worker's pool held only while a message is in transit), else through the
// bridge's buffer; browser-to-server bytes are unmasked, so always copied:
// a message of up to one read goes out in one write, a longer one in
// pieces of one read as its frames arrive, never held whole.
// Whichever direction ends first, however it ends, ends both connections:
// each is shut after the bytes already passed to it and closed once its
// peer has them. Returns when the server-to-browser direction has ended.
// Bytes that stay unacknowledged for `limits.unacknowledged` end the bridge,
// except while the peer, alive, has shut its window (ShutWindowWatch).
// A side that does not read only slows the other, for as long as that
// other side is there; once the other side has ended, a write stalled on
// this one has bridgeEndTimeLimit more, and then both are closed (where the
// system can tell that a peer has ended; see peerHasEnded).
// `ws` is opened with bridgeUpgradeSettings(); without its room, the
// buffer's first bytes serve. The bridge counts as an open connection until
// its connections have ended and its blocks are back.
boost::asio::awaitable<void> relay(std::unique_ptr<WsConn> ws, boost::asio::ip::tcp::socket tcp,
                                   const DeadPeerLimits& limits = programDeadPeerLimits);

// How long a bridge's connection, once ended, waits for its peer to take
// the last bytes before it is closed; and how long a side that has stopped
// taking bytes has once the other side has ended.
inline constexpr std::chrono::seconds bridgeEndTimeLimit{5};

// Calls a test puts in place of the relay's own on the destination's
// socket, to count them or make them fail. Only a bridge started with them
// goes through them: every other one calls the socket straight.
struct DestinationCalls {
    // Bytes to the destination; `giveUp` as for writeAll.
    std::function<boost::asio::awaitable<boost::system::error_code>(
        boost::asio::ip::tcp::socket&, boost::asio::const_buffer, const GiveUpOnStall* giveUp)>
        write;
    std::function<std::size_t(boost::asio::ip::tcp::socket&, PooledPipe&, std::size_t, boost::system::error_code&)>
        splice;
};
// The relay's own calls, for a test to wrap.
const DestinationCalls& realDestinationCalls();
// relay() with `calls` in place of its own; `calls` must outlive the bridge.
boost::asio::awaitable<void> relay(std::unique_ptr<WsConn> ws, boost::asio::ip::tcp::socket tcp,
                                   const DestinationCalls& calls,
                                   const DeadPeerLimits& limits = programDeadPeerLimits);

} // namespace skarnveld
