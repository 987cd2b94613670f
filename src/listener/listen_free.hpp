#pragma once
// Binding the relay's listening socket: the preferred port if possible, else
// any free port.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skarnveld {

struct ListenResult {
    std::optional<boost::asio::ip::tcp::acceptor> listener;
    int port = 0;             // the port to report as relayPort
    bool fellBack = false;    // the preferred port could not be bound
    std::string error;        // set exactly when there is no listener
};

// Listens on host:preferredPort; when that fails for any reason, on host:0.
// For a preferred port of 0 the port the system chose is read back and
// reported, so the caller never shows ":0".
ListenResult listenFree(boost::asio::io_context& context, std::string_view host,
                        std::int32_t preferredPort);

// One listen attempt on an address text such as "0.0.0.0:11496",
// "[::1]:0" or ":80". The error names the address and the cause.
struct ListenAttempt {
    std::optional<boost::asio::ip::tcp::acceptor> listener;
    std::string error;
};
ListenAttempt listenTcp(boost::asio::io_context& context, std::string_view address);

} // namespace skarnveld
