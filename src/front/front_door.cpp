#include "front/front_door.hpp"

#include "base/format.hpp"
#include "base/version.hpp"
#include "front/bridge_route.hpp"
#include "front/static_files.hpp"
#include "http/error_reply.hpp"
#include "http/header_tokens.hpp"

namespace skarnveld {

namespace {
constexpr std::string_view upgradeRequiredText =
    "skarnveld: WebSocket endpoint — connect with the game client, or GET /ping";

bool isUpgradeRequest(const Request& request) {
    return headerHasToken(request.header, "Connection", "upgrade") &&
           headerHasToken(request.header, "Upgrade", "websocket");
}
} // namespace

std::string pingBody(int relayPort, std::string_view allowDesc) {
    return formatMessage("skarnveld %s pong (relay :%d — %s)\n", {version, relayPort, allowDesc});
}

Handler makeRequestHandler(const FrontDoorSettings& settings, OnceLog& logOnce) {
    return [&settings, &logOnce](Response& response, const Request& request) -> boost::asio::awaitable<void> {
        response.set("Access-Control-Allow-Origin", "*");
        if (request.path == "/ping") {
            response.set("Content-Type", "text/plain; charset=utf-8");
            response.write(pingBody(settings.relayPort, settings.allowDesc));
            co_return;
        }
        if (isUpgradeRequest(request)) {
            co_await routeBridge(response, request, settings.allowList, logOnce, settings.ownListener);
            co_return;
        }
        if (!settings.staticRoot.empty()) {
            co_await serveStatic(response, request, settings.staticRoot, systemTypeTable());
            co_return;
        }
        replyPlainError(response, upgradeRequiredText, 426);
    };
}

} // namespace skarnveld
