#include "platform/socket_tuning.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

namespace skarnveld {

namespace {

boost::system::error_code keepAliveOn(SOCKET handle, const KeepAlive& keepAlive) {
    tcp_keepalive settings{};
    settings.onoff = 1;
    settings.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(keepAlive.idle).count());
    settings.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(keepAlive.interval).count());
    DWORD returned = 0;
    if (::WSAIoctl(handle, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0,
                   &returned, nullptr, nullptr) != 0)
        return {::WSAGetLastError(), boost::system::system_category()};
#if defined(TCP_KEEPCNT)
    // Windows 10 1703 and later; before, the count stays the system's (10).
    DWORD probes = static_cast<DWORD>(keepAlive.probes);
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
#endif
    return {};
}

} // namespace

boost::system::error_code setKeepAlive(boost::asio::ip::tcp::socket& socket, const KeepAlive& keepAlive) {
    return keepAliveOn(socket.native_handle(), keepAlive);
}

boost::system::error_code setKeepAlive(boost::asio::ip::tcp::acceptor& listener, const KeepAlive& keepAlive) {
    return keepAliveOn(listener.native_handle(), keepAlive);
}

// TCP_MAXRTMS would bound retransmission, but how Windows applies it to the
// probes of a shut window is not documented, and the system does not say
// when a window is shut (sendState), so an alive peer that reads nothing
// could not be kept: data in flight to a vanished peer waits for the
// system's own retransmission limit here.
boost::system::error_code limitUnacknowledgedTime(boost::asio::ip::tcp::socket&, std::chrono::milliseconds) {
    return boost::asio::error::operation_not_supported;
}

std::optional<SendState> sendState(boost::asio::ip::tcp::socket&) { return std::nullopt; }

// Winsock keeps its own send buffers and reports no such count simply; a
// closing connection then waits for the peer's end or its time limit.
std::optional<std::size_t> unacknowledgedBytes(boost::asio::ip::tcp::socket&) { return std::nullopt; }

// Winsock tells a peer's end only to a read, and the reads that would see
// it wait behind the bytes still unread: this cannot tell.
bool peerHasEnded(boost::asio::ip::tcp::socket&) { return false; }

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
