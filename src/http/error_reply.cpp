/*
 * Sends a short plain-text error through a Response: header fields first, then the status, then
 * the body.
 */
#include "http/error_reply.hpp"

namespace skarnveld {

void replyPlainError(Response& response, std::string_view message, unsigned status) {
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.writeStatus(status);
    response.write(message);
    response.write("\n");
}

} // namespace skarnveld
