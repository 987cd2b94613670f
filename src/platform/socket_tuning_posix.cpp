#include "platform/socket_tuning.hpp"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace skarnveld {

namespace {

boost::system::error_code setIntOption(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return {errno, boost::system::system_category()};
    return {};
}

template <typename Socket>
boost::system::error_code keepAliveOn(Socket& socket, const KeepAlive& keepAlive) {
    boost::system::error_code ec;
    socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
    if (ec) return ec;
    int fd = socket.native_handle();
#if defined(TCP_KEEPIDLE)
    if ((ec = setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepAlive.idle.count())))) return ec;
#elif defined(TCP_KEEPALIVE)  // macOS spells it this way
    if ((ec = setIntOption(fd, IPPROTO_TCP, TCP_KEEPALIVE, static_cast<int>(keepAlive.idle.count())))) return ec;
#endif
    if ((ec = setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepAlive.interval.count())))) return ec;
    return setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, keepAlive.probes);
}

} // namespace

boost::system::error_code setKeepAlive(boost::asio::ip::tcp::socket& socket, const KeepAlive& keepAlive) {
    return keepAliveOn(socket, keepAlive);
}

boost::system::error_code setKeepAlive(boost::asio::ip::tcp::acceptor& listener, const KeepAlive& keepAlive) {
    return keepAliveOn(listener, keepAlive);
}

boost::system::error_code limitUnacknowledgedTime(boost::asio::ip::tcp::socket& socket,
                                                  std::chrono::milliseconds limit) {
#if defined(TCP_USER_TIMEOUT)
    return setIntOption(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(limit.count()));
#else
    (void)socket;
    (void)limit;
    return boost::asio::error::operation_not_supported;
#endif
}

std::optional<SendState> sendState(boost::asio::ip::tcp::socket& socket) {
#if defined(__linux__) && defined(SIOCOUTQNSD)
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    int notSent = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQNSD, &notSent) != 0 || notSent < 0) return std::nullopt;
    return SendState{info.tcpi_unacked, static_cast<std::size_t>(notSent), info.tcpi_probes};
#else
    (void)socket;
    return std::nullopt;
#endif
}

std::optional<std::size_t> unacknowledgedBytes(boost::asio::ip::tcp::socket& socket) {
#if defined(SIOCOUTQ)
    int queued = 0;
    // SIOCOUTQ counts the bytes in the send queue that are not yet acknowledged. A failed call
    // falls through to the empty result, so callers can tell "unknown" from 0.
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) == 0 && queued >= 0)
        return static_cast<std::size_t>(queued);
#else
    (void)socket;
#endif
    return std::nullopt;
}

bool peerHasEnded(boost::asio::ip::tcp::socket& socket) {
#if defined(__linux__)
    // The connection's state moves on when the peer's FIN or reset arrives,
    // however much of what came before is still unread.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    switch (info.tcpi_state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:  // we ended; the peer has not
    case TCP_FIN_WAIT2:
        return false;
    default:  // CLOSE_WAIT, LAST_ACK, CLOSING, TIME_WAIT, CLOSE
        return true;
    }
#else
    (void)socket;
    return false;
#endif
}

bool listenerReusesAddress() { return true; }

#if defined(__linux__)
bool acceptedConnectionsInheritTuning() { return true; }
bool listenerPerWorker() { return true; }

// Every listener that shares the port needs this option, the first one included, or a later bind
// fails.
boost::system::error_code sharePortWithWorkers(boost::asio::ip::tcp::acceptor& listener) {
    int on = 1;
    if (::setsockopt(listener.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return {errno, boost::system::system_category()};
    return {};
}
#else
// Other systems either copy less into an accepted socket or hand every
// connection of a shared port to one of its listeners.
bool acceptedConnectionsInheritTuning() { return false; }
bool listenerPerWorker() { return false; }

// Reports an error instead of quietly succeeding, in keeping with listenerPerWorker being false
// here.
boost::system::error_code sharePortWithWorkers(boost::asio::ip::tcp::acceptor&) {
    return boost::asio::error::operation_not_supported;
}
#endif

} // namespace skarnveld
