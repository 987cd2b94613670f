#include "platform/socket_tuning.hpp"

#include <winsock2.h>
#include <mstcpip.h>

namespace skarnveld {

boost::system::error_code setKeepAlive(boost::asio::ip::tcp::socket& socket,
                                       std::chrono::seconds idle, std::chrono::seconds interval) {
    tcp_keepalive settings{};
    settings.onoff = 1;
    settings.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
    settings.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
    DWORD returned = 0;
    if (::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0,
                   &returned, nullptr, nullptr) != 0)
        return {::WSAGetLastError(), boost::system::system_category()};
    return {};
}

// Winsock keeps its own send buffers and reports no such count simply; a
// closing connection then waits for the peer's end or its time limit.
std::optional<std::size_t> unacknowledgedBytes(boost::asio::ip::tcp::socket&) { return std::nullopt; }

bool listenerReusesAddress() { return false; }

} // namespace skarnveld
