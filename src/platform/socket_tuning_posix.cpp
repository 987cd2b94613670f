/*
 * Sets and queries TCP options through POSIX socket calls, with the preprocessor choosing what
 * each system offers. Both setKeepAlive overloads share one template, and failed calls come back
 * as error codes made from errno. The functions that only return true or false tell callers which
 * listener set-up suits the platform, and their answers have to agree with what
 * sharePortWithWorkers does in the same branch.
 */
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

// A template because sockets and acceptors are unrelated types that both offer set_option and
// native_handle. It stops at the first failure, leaving the options set before it in place.
template <typename Socket>
boost::system::error_code keepAliveOn(Socket& socket, std::chrono::seconds idle, std::chrono::seconds interval) {
    boost::system::error_code ec;
    socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
    if (ec) return ec;
    int fd = socket.native_handle();
    // The kernel takes these times as int values in whole seconds.
    int idleSeconds = static_cast<int>(idle.count());
    int intervalSeconds = static_cast<int>(interval.count());
#if defined(TCP_KEEPIDLE)
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) != 0)
        return {errno, boost::system::system_category()};
#elif defined(TCP_KEEPALIVE)  // macOS spells it this way
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idleSeconds, sizeof idleSeconds) != 0)
        return {errno, boost::system::system_category()};
#endif
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) != 0)
        return {errno, boost::system::system_category()};
    return {};
}

} // namespace

boost::system::error_code setKeepAlive(boost::asio::ip::tcp::socket& socket,
                                       std::chrono::seconds idle, std::chrono::seconds interval) {
    return keepAliveOn(socket, idle, interval);
}

boost::system::error_code setKeepAlive(boost::asio::ip::tcp::acceptor& listener,
                                       std::chrono::seconds idle, std::chrono::seconds interval) {
    return keepAliveOn(listener, idle, interval);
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
