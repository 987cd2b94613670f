#pragma once

#include "http/descriptor_reserve.hpp"
#include "http/handler.hpp"
#include "http/head_budget.hpp"
#include "http/reply_budget.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace skarnveld {

// A request header (request line and fields) may take this many bytes.
inline constexpr std::size_t maxRequestHeaderBytes = std::size_t{1} << 20;
// Request bodies are read and dropped; past this many bytes the connection
// closes after the reply instead.
inline constexpr std::size_t maxDiscardedBodyBytes = 256 * 1024;

// Serves HTTP/1.x requests on one accepted connection until it closes, a
// reply ends it, or the handler takes it over. Its unfinished heads are
// held against the head budget through `heads`, the pieces of its
// replies against the reply budget through `replies`, and its waits for a
// request through `idle`, the bookkeeping of the worker it runs on: a
// reply the reply budget sheds resets the connection, and near the
// descriptor limit a connection waiting for a request may be closed.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, const Handler& handler,
                                             WorkerHeads& heads, WorkerReplies& replies, WorkerIdle& idle);

} // namespace skarnveld
