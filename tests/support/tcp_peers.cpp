/*
 * Supplies loopback TCP peers for tests: a listener that stops answering, and a server that runs a
 * handler for each connection. TcpServer has one acceptor thread, which starts a worker thread per
 * connection; mutex_ guards stopping_, accepted_ and the set of open sockets that they share with
 * the destructor. A handler borrows its socket, and the worker closes it once the handler returns.
 * Recorder's handler passes received bytes to a waiting test through its own mutex and condition
 * variable.
 */
#include "support/tcp_peers.hpp"

#include <cstdint>

namespace skarnveld::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Fills in the address and returns the length that bind and connect need for that family. Any
// family but AF_INET6 is treated as IPv4.
socklen_t loopbackAddress(int family, int port, sockaddr_storage& address) {
    address = {};
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr.s6_addr[15] = 1;  // ::1
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        return sizeof *v6;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    return sizeof *v4;
}

int familyOf(NativeSocket fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return AF_INET;
    return address.ss_family;
}

} // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test, assigning an Fd to itself would close its own socket in reset().
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Gives up ownership without closing; the caller must now close the handle.
NativeSocket Fd::release() {
    NativeSocket fd = fd_;
    fd_ = invalidSocket;
    return fd;
}

void Fd::reset() {
    if (valid()) closeSocket(fd_);
    fd_ = invalidSocket;
}

// Port 0 lets the system pick a free port, which localPort reads back. If the socket cannot be
// made or bound, the result is an invalid Fd, which callers must check.
Fd boundLoopback(int family, int port) {
    Fd fd(openTcpSocket(family));
    if (!fd.valid()) return fd;
#ifndef _WIN32
    // A port just used by a test may still have connections in TIME-WAIT.
    // (Windows binds over those anyway, and there the option would let two
    // sockets share a port.)
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    sockaddr_storage address;
    socklen_t length = loopbackAddress(family, port, address);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) fd.reset();
    return fd;
}

int localPort(NativeSocket fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool sendAll(NativeSocket fd, std::string_view bytes) {
    while (!bytes.empty()) {
        long long n = sendSome(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Fills the accept queue with connections until one attempt goes unanswered, and then sets
// silent_. If a call fails, or all eight attempts are answered, silent_ is not set. Where one
// connection fits, the first pass queues it and the second finds the queue full.
SilentListener::SilentListener(Fd bound) : listener_(std::move(bound)) {
    if (!listener_.valid() || ::listen(listener_.get(), 0) != 0) return;
    port_ = localPort(listener_.get());
    int family = familyOf(listener_.get());
    // A backlog of 0 still queues one connection; a few more tries cover
    // kernels that round it up.
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, so that the wait below limits the attempt to 300 ms; a blocking connect
        // would last until the system gives up.
        Fd client(openTcpSocket(family, true));
        if (!client.valid()) return;
        sockaddr_storage address;
        socklen_t length = loopbackAddress(family, port_, address);
        if (!connectTo(client.get(), reinterpret_cast<sockaddr*>(&address), length)) return;
        if (!waitWritable(client.get(), std::chrono::milliseconds(300))) {
            // Unanswered: the queue is full. Closing a half-open attempt
            // sends nothing, so the queue stays as it is.
            silent_ = true;
            return;
        }
        // Writable also means that the attempt failed, so the error is read before the connection
        // counts as queued.
        if (pendingError(client.get()) != 0) return;
        // Kept open and not accepted here, so it goes on holding its place in the queue.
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
    // Started last, when the listener and port_ are set. After a failed listen no thread runs,
    // which is why the destructor tests joinable().
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// Shutting the sockets down wakes workers blocked in a receive, so their handlers can return; one
// that ignores the end of the stream would hold up the join. The lock is released before joining
// because workers need it to finish.
TcpServer::~TcpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (NativeSocket fd : open_) shutdownBoth(fd);
    }
    // The acceptor goes first: it alone adds to workers_, so after this join the list can be
    // walked without the lock.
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
        // Waits in short steps so that stopping_ is seen within about 50 ms even when nobody
        // connects.
        if (!waitReadable(listener_.get(), std::chrono::milliseconds(50))) continue;
        NativeSocket fd = acceptConnection(listener_.get());
        if (fd == invalidSocket) continue;
        std::lock_guard lock(mutex_);
        // Checked again because stopping may have begun since the first look. The destructor has
        // then already gone through open_, so nothing would shut this socket down, and joining its
        // worker could wait for ever.
        if (stopping_) {
            closeSocket(fd);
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
            closeSocket(fd);
        });
    }
}

TcpServer::Handler echoHandler() {
    return [](NativeSocket fd) {
        std::string buffer(65536, '\0');
        for (;;) {
            long long n = receiveSome(fd, buffer.data(), buffer.size());
            if (n <= 0 || !sendAll(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
        }
    };
}

TcpServer::Handler sendThenCloseHandler(std::string bytes) {
    // Returning is what closes the connection: the worker does so right after the handler.
    return [bytes = std::move(bytes)](NativeSocket fd) { sendAll(fd, bytes); };
}

TcpServer::Handler sendThenWaitHandler(std::string bytes) {
    return [bytes = std::move(bytes)](NativeSocket fd) {
        if (!sendAll(fd, bytes)) return;
        char buffer[4096];
        // Discards what arrives and holds the connection open until the peer ends it or the server
        // shuts it down.
        while (receiveSome(fd, buffer, sizeof buffer) > 0) {
        }
    };
}

TcpServer::Handler Recorder::handler() {
    // Captures state_ rather than this, so the handler does not reach into the Recorder itself.
    // Connections that share one Recorder append to the same bytes.
    return [state = state_](NativeSocket fd) {
        std::string buffer(65536, '\0');
        for (;;) {
            // Received before the lock is taken; otherwise a quiet peer would keep waiting tests
            // from looking at the state. An error counts as the end, just like a close.
            long long n = receiveSome(fd, buffer.data(), buffer.size());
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

// Returns everything recorded so far and removes nothing: when 5 and then 7 bytes arrive, asking
// for 10 gives all 12. After a time-out or an early end the result is shorter than size, so the
// caller must check it.
std::string Recorder::waitForBytes(std::size_t size, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->bytes.size() >= size || state_->ended; });
    return state_->bytes;
}

bool Recorder::waitForEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    // Gives the condition's final value, so an end that came before the call returns true at once.
    return state_->changed.wait_for(lock, limit, [&] { return state_->ended; });
}

} // namespace skarnveld::testing
