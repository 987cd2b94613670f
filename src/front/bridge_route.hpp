#pragma once

#include "base/log.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "relay/own_listener.hpp"

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>

namespace skarnveld {

// The bridge route for an upgrade request: destination, allow list, then
// the handshake. Returns once its refusal is written, or once the bridge
// (the dial and the relay) has been started as a coroutine of its own on
// the connection's worker; the HTTP request ends there.
boost::asio::awaitable<void> routeBridge(Response& response, const Request& request,
                                         std::span<const std::string> allowList, OnceLog& logOnce,
                                         const OwnListener& own);

} // namespace skarnveld
