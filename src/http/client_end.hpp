#pragma once
// Noticing, while a request waits for slow work, that its client has gone,
// so that the work need not be done for nobody.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace skarnveld {

// Completes once the client of `socket` has ended the connection (its end
// of stream, a reset, a failed socket), or when cancelled. A client that
// has sent more bytes (a next request) is taken to be there: its end shows
// only once those are read, which is the connection's to do after the
// reply (Linux tells an end behind them at once; see peerHasEnded). A client
// that shuts only its sending side is taken to have gone, as a client that
// waits for a reply has no reason to.
boost::asio::awaitable<void> untilClientEnds(boost::asio::ip::tcp::socket& socket);

} // namespace skarnveld
