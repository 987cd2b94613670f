#include "support/tcp_peers.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace skarnveld::testing {
namespace {

using Clock = std::chrono::steady_clock;

socklen_t loopbackAddress(int family, int port, sockaddr_storage& address) {
    address = {};
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        return sizeof *v6;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    return sizeof *v4;
}

int familyOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return AF_INET;
    return address.ss_family;
}

// The state column of one kernel table; counts rows in state 02 (SYN-SENT)
// whose remote port is `port`.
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
        if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && state == "02") ++count;
    }
    return count;
}

} // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Fd boundLoopback(int family, int port) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    // A port just used by a test may still have connections in TIME-WAIT.
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address;
    socklen_t length = loopbackAddress(family, port, address);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) fd.reset();
    return fd;
}

int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<int> synSentTo(int port) {
    std::ifstream v4("/proc/net/tcp");
    std::ifstream v6("/proc/net/tcp6");
    if (!v4 && !v6) return std::nullopt;
    int count = 0;
    if (v4) count += countSynSent(v4, port);
    if (v6) count += countSynSent(v6, port);
    return count;
}

SilentListener::SilentListener(Fd bound) : listener_(std::move(bound)) {
    if (!listener_.valid() || ::listen(listener_.get(), 0) != 0) return;
    port_ = localPort(listener_.get());
    int family = familyOf(listener_.get());
    // A backlog of 0 still queues one connection; a few more tries cover
    // kernels that round it up.
    for (int i = 0; i < 8; ++i) {
        Fd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!client.valid()) return;
        sockaddr_storage address;
        socklen_t length = loopbackAddress(family, port_, address);
        if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS)
            return;
        pollfd pfd{client.get(), POLLOUT, 0};
        if (::poll(&pfd, 1, 300) == 0) {
            // Unanswered: the queue is full. Closing a half-open attempt
            // sends nothing, so the queue stays as it is.
            silent_ = true;
            return;
        }
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) return;
        queued_.push_back(std::move(client));
    }
}

TcpServer::TcpServer(Handler handler) : TcpServer(boundLoopback(AF_INET), std::move(handler)) {}

TcpServer::TcpServer(Fd bound, Handler handler) : listener_(std::move(bound)), handler_(std::move(handler)) {
    if (!listener_.valid() || ::listen(listener_.get(), 256) != 0) {
        listener_.reset();
        return;
    }
    port_ = localPort(listener_.get());
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpServer::~TcpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& worker : workers_) worker.join();
}

int TcpServer::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void TcpServer::acceptLoop() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd pfd{listener_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++accepted_;
        open_.insert(fd);
        workers_.emplace_back([this, fd] {
            handler_(fd);
            // Closed under the lock, so stopping never shuts down a number
            // that has been reused meanwhile.
            std::lock_guard lock(mutex_);
            open_.erase(fd);
            ::close(fd);
        });
    }
}

TcpServer::Handler echoHandler() {
    return [](int fd) {
        std::string buffer(65536, '\0');
        for (;;) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !sendAll(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
        }
    };
}

TcpServer::Handler sendThenCloseHandler(std::string bytes) {
    return [bytes = std::move(bytes)](int fd) { sendAll(fd, bytes); };
}

TcpServer::Handler sendThenWaitHandler(std::string bytes) {
    return [bytes = std::move(bytes)](int fd) {
        if (!sendAll(fd, bytes)) return;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
        }
    };
}

TcpServer::Handler Recorder::handler() {
    return [state = state_](int fd) {
        std::string buffer(65536, '\0');
        for (;;) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(state->mutex);
            if (n <= 0) {
                state->ended = true;
                state->changed.notify_all();
                return;
            }
            state->bytes.append(buffer.data(), static_cast<std::size_t>(n));
            state->changed.notify_all();
        }
    };
}

std::string Recorder::waitForBytes(std::size_t size, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->bytes.size() >= size || state_->ended; });
    return state_->bytes;
}

bool Recorder::waitForEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->ended; });
}

} // namespace skarnveld::testing
