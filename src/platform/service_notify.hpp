#pragma once
// The service manager's notification socket. A manager that runs the
// program as a service of the "notify" type names a Unix datagram socket in
// the environment (NOTIFY_SOCKET) and waits for "READY=1" on it before it
// counts the service as started; "STATUS=..." is the text it shows beside
// the service. One datagram per message. Linux only: elsewhere nothing is
// ever sent.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace skarnveld {

// NOTIFY_SOCKET's value as the path of a Unix socket address: a path
// ("/run/...") as it is, "@name" as the abstract name "\0name". Nothing
// when it is neither, or longer than an address holds.
std::optional<std::string> notifySocketPath(std::string_view value);

class ServiceNotifier {
public:
    // Reads NOTIFY_SOCKET.
    ServiceNotifier();
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // Whether a manager asked to be told (NOTIFY_SOCKET is set).
    bool active() const { return !name_.empty(); }
    // NOTIFY_SOCKET's value.
    const std::string& socketName() const { return name_; }
    // Sends `message` as one datagram, without waiting for room: a manager
    // that does not take it loses it. The failure, if any.
    std::error_code send(std::string_view message);

private:
    std::string name_;
    int socket_ = -1;
};

} // namespace skarnveld
