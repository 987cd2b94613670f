#pragma once

#include "http/request.hpp"
#include "http/response.hpp"
#include "log.hpp"
#include "relay/own_listener.hpp"

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>

namespace skarnveld {

// The bridge route for an upgrade request: destination, allow list, then
// the handshake. Returns when its refusal is written or the bridge has ended.
boost::asio::awaitable<void> routeBridge(Response& response, const Request& request,
                                         std::span<const std::string> allowList, OnceLog& logOnce,
                                         const OwnListener& own);

} // namespace skarnveld
