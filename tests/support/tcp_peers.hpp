#pragma once
// Small TCP peers on loopback for tests of dialling and relaying: ports that
// refuse, a listener that never answers, and servers run on threads.

#include "support/sockets.hpp"
#include "support/test_bytes.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace skarnveld::testing {

// An owned socket (a file descriptor on POSIX).
class Fd {
public:
    Fd() = default;
    explicit Fd(NativeSocket fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    NativeSocket get() const { return fd_; }
    bool valid() const { return fd_ != invalidSocket; }
    NativeSocket release();
    void reset();

private:
    NativeSocket fd_ = invalidSocket;
};

// A TCP socket bound to the loopback address of `family` (AF_INET or
// AF_INET6) and `port` (0: any free one), not listening: connecting to it is
// refused, and no one else can take the port while it lives.
Fd boundLoopback(int family, int port = 0);
// The local port of a bound socket, or 0.
int localPort(NativeSocket fd);
// Writes all of `bytes` (blocking); false on error.
bool sendAll(NativeSocket fd, std::string_view bytes);

// A listener whose accept queue is full and never drained: Linux drops
// further SYNs, so a connection attempt gets no answer at all and hangs
// until its own time limit. (So under Wine, whose sockets are Linux's;
// Windows refuses such an attempt instead.)
class SilentListener {
public:
    // Listens on `bound` (from boundLoopback), then fills the queue.
    explicit SilentListener(Fd bound);
    int port() const { return port_; }
    // Whether a connection attempt was seen to go unanswered; when false
    // the kernel answers despite the full queue and the listener is useless.
    bool silent() const { return silent_; }

private:
    Fd listener_;
    std::vector<Fd> queued_;
    int port_ = 0;
    bool silent_ = false;
};

// A server on a thread that hands every accepted connection to `handler` on
// a thread of its own; the connection is closed when the handler returns.
// Stopping shuts every connection down, which ends blocked reads and writes.
class TcpServer {
public:
    using Handler = std::function<void(NativeSocket fd)>;

    // On a fresh port of 127.0.0.1.
    explicit TcpServer(Handler handler);
    // On `bound` (from boundLoopback).
    TcpServer(Fd bound, Handler handler);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    int port() const { return port_; }
    bool listening() const { return listener_.valid(); }
    int accepted() const;

private:
    void acceptLoop();
    Fd listener_;
    int port_ = 0;
    Handler handler_;
    bool stopping_ = false;
    mutable std::mutex mutex_;
    std::set<NativeSocket> open_;
    std::vector<std::thread> workers_;
    int accepted_ = 0;
    std::thread acceptor_;
};

// Writes back whatever it reads until the peer ends.
TcpServer::Handler echoHandler();
// Sends `bytes`, then closes at once.
TcpServer::Handler sendThenCloseHandler(std::string bytes);
// Sends `bytes`, then waits for the peer to end.
TcpServer::Handler sendThenWaitHandler(std::string bytes);

// What one connection sent, and whether it ended (end of stream or error).
class Recorder {
public:
    TcpServer::Handler handler();
    // Waits until `size` bytes came or the stream ended; the bytes so far.
    std::string waitForBytes(std::size_t size, std::chrono::milliseconds limit);
    bool waitForEnd(std::chrono::milliseconds limit);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string bytes;
        bool ended = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};


} // namespace skarnveld::testing
