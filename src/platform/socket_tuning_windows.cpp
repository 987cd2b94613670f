#include "platform/socket_tuning.hpp"

#include <winsock2.h>
#include <mstcpip.h>

namespace skarnveld {

namespace {

boost::system::error_code keepAliveOn(SOCKET handle, std::chrono::seconds idle, std::chrono::seconds interval) {
    tcp_keepalive settings{};
    settings.onoff = 1;
    settings.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
    settings.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
    DWORD returned = 0;
    if (::WSAIoctl(handle, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0,
                   &returned, nullptr, nullptr) != 0)
        return {::WSAGetLastError(), boost::system::system_category()};
    return {};
}

} // namespace

boost::system::error_code setKeepAlive(boost::asio::ip::tcp::socket& socket,
                                       std::chrono::seconds idle, std::chrono::seconds interval) {
    return keepAliveOn(socket.native_handle(), idle, interval);
}

boost::system::error_code setKeepAlive(boost::asio::ip::tcp::acceptor& listener,
                                       std::chrono::seconds idle, std::chrono::seconds interval) {
    return keepAliveOn(listener.native_handle(), idle, interval);
}

// Winsock keeps its own send buffers and reports no such count simply; a
// closing connection then waits for the peer's end or its time limit.
std::optional<std::size_t> unacknowledgedBytes(boost::asio::ip::tcp::socket&) { return std::nullopt; }

bool listenerReusesAddress() { return false; }

// Whether an accepted socket keeps a listener's keep-alive values is not
// documented, so every connection sets its own; one listener accepts for
// all workers (a socket belongs to one completion port).
bool acceptedConnectionsInheritTuning() { return false; }
bool listenerPerWorker() { return false; }

boost::system::error_code sharePortWithWorkers(boost::asio::ip::tcp::acceptor&) {
    return boost::asio::error::operation_not_supported;
}

} // namespace skarnveld
