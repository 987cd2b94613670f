#pragma once
// How many connections wait, completed by the system, in the accept queues
// of the listeners on a local TCP port: Linux shows a listener's accept
// queue as its receive queue in /proc/net/tcp and /proc/net/tcp6. Linux
// only.

#include <cstddef>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace skarnveld::testing {

// Summed over every listener on `port` (one per worker where they share
// it); nothing when none listens there.
inline std::optional<std::size_t> acceptQueueLength(int port) {
    std::size_t waiting = 0;
    bool listening = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the headings
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue ...
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            auto colon = local.rfind(':');
            auto queueColon = queues.find(':');
            if (state != "0A" || colon == std::string::npos || queueColon == std::string::npos) continue;  // 0A: listening
            if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
            listening = true;
            waiting += std::stoul(queues.substr(queueColon + 1), nullptr, 16);
        }
    }
    if (!listening) return std::nullopt;
    return waiting;
}

} // namespace skarnveld::testing
