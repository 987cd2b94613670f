#include "platform/service_notify.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace skarnveld {

ServiceNotifier::ServiceNotifier() {
    if (const char* name = std::getenv("NOTIFY_SOCKET")) name_ = name;
}

ServiceNotifier::~ServiceNotifier() {
    if (socket_ >= 0) ::close(socket_);
}

std::error_code ServiceNotifier::send(std::string_view message) {
    auto path = notifySocketPath(name_);
    if (!path) return std::make_error_code(std::errc::invalid_argument);
    if (socket_ < 0) {
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) return {errno, std::generic_category()};
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->data(), path->size());
    // An abstract name is exactly its bytes; a path ends with its zero.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() +
                                               (path->front() == '\0' ? 0 : 1));
    // Unconnected, so that a manager that made its socket anew is still reached.
    const ssize_t sent = ::sendto(socket_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    if (sent < 0) return {errno, std::generic_category()};
    return {};
}

} // namespace skarnveld
