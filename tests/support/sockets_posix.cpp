#include "support/sockets.hpp"

#include <cerrno>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace skarnveld::testing {
namespace {

// poll reports errors and hang-ups unasked, so a failed connection attempt ends the wait too. A
// time-out (0) and a failed poll (-1, also when a signal interrupts it) both give false.
bool waitFor(NativeSocket socket, short events, std::chrono::milliseconds limit) {
    pollfd pfd{socket, events, 0};
    return ::poll(&pfd, 1, static_cast<int>(limit.count())) > 0;
}

// Counts the rows of one kernel table in state 02 (SYN-SENT) whose remote
// port is `port`.
int countSynSent(std::ifstream& table, int port) {
    int count = 0;
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        auto colon = remote.rfind(':');
        if (colon == std::string::npos) continue;
        // The table writes ports in hexadecimal: a remote of 0100007F:1F90 means port 8080.
        if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && state == "02") ++count;
    }
    return count;
}

} // namespace

void startSockets() {}

NativeSocket openTcpSocket(int family, bool nonBlocking) {
    // Close-on-exec is set in the same call that makes the socket, so no other thread can start a
    // child in between that inherits it.
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

void closeSocket(NativeSocket socket) { ::close(socket); }

NativeSocket acceptConnection(NativeSocket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

bool connectTo(NativeSocket socket, const sockaddr* address, socklen_t length) {
    return ::connect(socket, address, length) == 0 || errno == EINPROGRESS;
}

// Reading SO_ERROR also clears it, so a second call for the same failure gives 0.
int pendingError(NativeSocket socket) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

bool waitReadable(NativeSocket socket, std::chrono::milliseconds limit) { return waitFor(socket, POLLIN, limit); }

bool waitWritable(NativeSocket socket, std::chrono::milliseconds limit) { return waitFor(socket, POLLOUT, limit); }

long long sendSome(NativeSocket socket, const char* data, std::size_t size) {
    for (;;) {
        // Without MSG_NOSIGNAL a send to a peer that has gone would raise SIGPIPE, which by
        // default ends the process.
        ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

long long receiveSome(NativeSocket socket, char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(socket, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool lastErrorWasWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

void shutdownSending(NativeSocket socket) { ::shutdown(socket, SHUT_WR); }

void shutdownBoth(NativeSocket socket) { ::shutdown(socket, SHUT_RDWR); }

bool runningUnderWine() { return false; }

std::optional<int> synSentTo(int port) {
    std::ifstream v4("/proc/net/tcp");
    std::ifstream v6("/proc/net/tcp6");
    // One readable table is enough; a system without IPv6 may lack the second.
    if (!v4 && !v6) return std::nullopt;
    int count = 0;
    if (v4) count += countSynSent(v4, port);
    if (v6) count += countSynSent(v6, port);
    return count;
}

} // namespace skarnveld::testing
