#pragma once
// The request handler every HTTP request reaches, and the values it is
// bound to at start-up.

#include "base/log.hpp"
#include "http/handler.hpp"
#include "relay/own_listener.hpp"

#include <string>
#include <vector>

namespace skarnveld {

struct FrontDoorSettings {
    int relayPort = 0;
    OwnListener ownListener;            // the listening address, which no bridge may dial
    std::string allowDesc;
    std::string staticRoot;             // empty: no game page
    std::vector<std::string> allowList; // empty: every host
};

// The handler: cross-origin field, then /ping, the bridge route, the game
// page, or 426. `settings` and `logOnce` must outlive the server.
Handler makeRequestHandler(const FrontDoorSettings& settings, OnceLog& logOnce);

// The health check's body.
std::string pingBody(int relayPort, std::string_view allowDesc);

} // namespace skarnveld
