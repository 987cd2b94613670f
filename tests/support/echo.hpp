#pragma once
// The echo of the peers that run on the networking library (the soak's
// destinations, the benchmark's echo server): every read written back
// whole before the next one, so that a slow reader slows the sender.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace skarnveld::testing {

// Writes every read from `from` (at most `bufferSize` bytes) to `to` before
// reading again, until either fails; the bytes of a read that ends the
// stream are written first.
boost::asio::awaitable<void> copyUntilDone(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                                           std::size_t bufferSize);

// Echoes `socket` until it ends or fails, then closes it.
boost::asio::awaitable<void> echoUntilEnd(boost::asio::ip::tcp::socket socket, std::size_t bufferSize = 64 * 1024);

} // namespace skarnveld::testing
