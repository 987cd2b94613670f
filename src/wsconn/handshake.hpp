#pragma once
// The WebSocket opening handshake on a request the front door has routed
// to the bridge.

#include "http/request.hpp"
#include "http/response.hpp"
#include "wsconn/ws_conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

struct UpgradeSettings {
    std::size_t readBufferSize = 65536;
    std::size_t ownerRoomSize = 0;  // see WsConn::ownerRoom()
    std::vector<std::string> subprotocols{"binary"};
};

// The settings every connection is opened with.
const UpgradeSettings& upgradeSettings();

struct AcceptResult {
    std::unique_ptr<WsConn> connection;  // set on success
    std::string failure;                 // the failure text otherwise
};

// Checks the request, answers a refusal through `response`, or takes the
// connection over and writes the 101 response itself.
boost::asio::awaitable<AcceptResult> acceptWebSocket(const UpgradeSettings& settings, Response& response,
                                                     const Request& request);

// The pieces, without I/O.

struct HandshakeRefusal {
    unsigned status;
    std::string failure;
};
// The first failed test of the request, in the handshake's order.
std::optional<HandshakeRefusal> checkHandshakeRequest(const Request& request);

// The subprotocol chosen from the first Sec-WebSocket-Protocol line.
std::optional<std::string> chooseSubprotocol(const UpgradeSettings& settings, const RequestHead& header);

// Base64(SHA-1(key + the protocol's GUID)).
std::string acceptValue(std::string_view key);

// The 101 response, byte for byte.
std::string switchingProtocolsResponse(std::string_view accept, const std::optional<std::string>& subprotocol);

} // namespace skarnveld
