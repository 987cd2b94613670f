#include "front/bridge_route.hpp"

#include "front/destination.hpp"
#include "front/error_reply.hpp"

namespace skarnveld {

namespace {
constexpr std::string_view noDestinationText =
    "skarnveld: no destination — the client must dial /to/<host>:<port>";
constexpr std::string_view hostNotAllowedText = "skarnveld: destination host not allowed";
} // namespace

boost::asio::awaitable<void> routeBridge(Response& response, const Request& request,
                                         std::span<const std::string> allowList, OnceLog& logOnce) {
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
    // The WebSocket handshake and the relay take over from here once they
    // exist; until then an acceptable destination is answered plainly.
    replyPlainError(response, "Not Implemented", 501);
    co_return;
}

} // namespace skarnveld
