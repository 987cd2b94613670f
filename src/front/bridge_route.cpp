#include "front/bridge_route.hpp"

#include "front/allow_list.hpp"
#include "front/destination.hpp"
#include "http/error_reply.hpp"
#include "net/spawn.hpp"
#include "relay/relay.hpp"
#include "wsconn/handshake.hpp"

namespace skarnveld {

namespace {
constexpr std::string_view noDestinationText =
    "skarnveld: no destination — the client must dial /to/<host>:<port>";
constexpr std::string_view hostNotAllowedText = "skarnveld: destination host not allowed";
} // namespace

boost::asio::awaitable<void> routeBridge(Response& response, const Request& request,
                                         std::span<const std::string> allowList, OnceLog& logOnce,
                                         const OwnListener& own) {
    auto destination = destFromPath(request.path);
    if (!destination) {
        replyPlainError(response, noDestinationText, 400);
        co_return;
    }
    if (!hostAllowed(allowList, destination->host)) {
        logOnce("deny:" + destination->host, "refused disallowed host %q (see -allow)",
                {destination->host});
        replyPlainError(response, hostNotAllowedText, 403);
        co_return;
    }
    auto accepted = co_await acceptWebSocket(bridgeUpgradeSettings(), response, request);
    if (!accepted.connection) {
        logLine("upgrade failed: %v", {accepted.failure});
        co_return;
    }
    // The bridge goes on as a coroutine of its own on this connection's
    // thread, so the HTTP connection's parser, buffers and coroutine are
    // freed now instead of living as long as the bridge.
    // It counts as open from here on, while the HTTP connection still
    // does: the worker never looks idle in between. So do its descriptors,
    // the browser's and the destination's before the dial opens it.
    auto executor = accepted.connection->socket().get_executor();
    auto bridge = dialAndRelay(std::move(accepted.connection), std::move(destination->host), destination->port,
                               logOnce, own, OpenConnection(), CountedDescriptors(2));
    spawn(executor, std::move(bridge), "relay");
}

} // namespace skarnveld
