#include "wsconn/handshake.hpp"

#include "net/write_all.hpp"

#include "base/counters.hpp"
#include "base/utf8.hpp"
#include "http/error_reply.hpp"
#include "http/header_tokens.hpp"
#include "wsconn/base64.hpp"
#include "wsconn/sha1.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

namespace skarnveld {
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// A refusal because the request is no WebSocket upgrade at all.
HandshakeRefusal notWebSocket(unsigned status, std::string_view reason) {
    HandshakeRefusal refusal{status, "websocket: the client is not using the websocket protocol: "};
    refusal.failure += reason;
    return refusal;
}

} // namespace

// Built on the first call and kept until the program ends, so the reference stays valid across
// suspended coroutines.
const UpgradeSettings& upgradeSettings() {
    static const UpgradeSettings settings;
    return settings;
}

std::optional<HandshakeRefusal> checkHandshakeRequest(const Request& request) {
    const auto& header = request.header;
    if (!headerHasToken(header, "Connection", "upgrade"))
        return notWebSocket(400, "'upgrade' token not found in 'Connection' header");
    if (!headerHasToken(header, "Upgrade", "websocket"))
        return notWebSocket(400, "'websocket' token not found in 'Upgrade' header");
    if (header.methodString() != "GET")
        return notWebSocket(405, "request method is not GET");
    if (!headerHasToken(header, "Sec-Websocket-Version", "13"))
        return HandshakeRefusal{400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
    std::string_view keyText = header["Sec-WebSocket-Key"];
    auto decoded = keyText.empty() ? std::nullopt : base64Decode(keyText);
    if (!decoded || decoded->size() != 16)
        return HandshakeRefusal{400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                                     "Base64 encoded value of 16-byte in length"};
    return std::nullopt;
}

// The order of settings.subprotocols decides, not the client's, and names are compared with case.
// If "chat, binary" is offered and only "binary" is configured, "binary" is chosen; with no match
// the handshake goes on without a subprotocol.
std::optional<std::string> chooseSubprotocol(const UpgradeSettings& settings, const RequestHead& header) {
    auto line = header.find("Sec-WebSocket-Protocol");
    if (!line) return std::nullopt;
    std::string_view value = trimUnicodeSpace(*line);
    if (value.empty()) return std::nullopt;
    std::vector<std::string_view> offered;
    for (std::size_t start = 0;;) {
        auto comma = value.find(',', start);
        // At the last piece `comma` is npos, which as a length means the rest of the text. A
        // trailing comma adds an empty piece.
        offered.push_back(trimUnicodeSpace(value.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    for (const auto& ours : settings.subprotocols)
        for (auto piece : offered)
            if (piece == ours) return ours;
    return std::nullopt;
}

// The key goes in as the text the client sent, not decoded. The 20-byte digest becomes 28
// characters.
std::string acceptValue(std::string_view key) {
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    auto digest = sha1(text);
    return base64Encode(digest);
}

std::string switchingProtocolsResponse(std::string_view accept, const std::optional<std::string>& subprotocol) {
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: ";
    out += accept;
    out += "\r\n";
    // The header is left out when nothing was chosen, since a client must fail the connection on a
    // subprotocol it did not offer.
    if (subprotocol) {
        out += "Sec-WebSocket-Protocol: ";
        out += *subprotocol;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

asio::awaitable<AcceptResult> acceptWebSocket(const UpgradeSettings& settings, Response& response,
                                              const Request& request) {
    if (auto refusal = checkHandshakeRequest(request)) {
        response.set("Sec-Websocket-Version", "13");
        replyPlainError(response, http::obsolete_reason(static_cast<http::status>(refusal->status)),
                        refusal->status);
        co_return AcceptResult{nullptr, std::move(refusal->failure)};
    }
    auto subprotocol = chooseSubprotocol(settings, request.header);
    std::string reply = switchingProtocolsResponse(acceptValue(request.header["Sec-WebSocket-Key"]), subprotocol);

    auto taken = response.takeOver();
    if (!taken) {
        response.set("Sec-Websocket-Version", "13");
        replyPlainError(response, "Internal Server Error", 500);
        co_return AcceptResult{nullptr, "http: connection has been taken over already"};
    }
    if (!taken->bytesRead.empty()) {
        boost::system::error_code ignored;
        taken->socket.close(ignored);
        co_return AcceptResult{nullptr, "websocket: client sent data before handshake is complete"};
    }
    auto connection = WsConn::open(std::move(taken->socket), settings.readBufferSize, settings.ownerRoomSize);
    // Counted here, not by the server, which never sees this reply.
    countUp(Counter::requestsAnswered);
    // Tried on the socket at once: the reply nearly always fits.
    auto ec = co_await writeAll(connection->socket(), asio::buffer(reply));
    if (ec) {
        connection->closeNow();
        co_return AcceptResult{nullptr, ec.message()};
    }
    co_return AcceptResult{std::move(connection), {}};
}

} // namespace skarnveld
