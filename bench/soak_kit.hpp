#pragma once
// What the soak client's scenarios share: the program as a child process
// and its figures from /proc, a list of what went wrong, a TCP destination
// that learns which bridge a connection belongs to from its first 8 bytes,
// a browser-side WebSocket client, /ping, and bounded waits. Everything
// runs on one thread, in one io_context.

#include "bench_common.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <tuple>
#include <vector>

namespace skarnveld::soak {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace std::chrono_literals;
using bench::FrameReader;
using bench::Pattern;

inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t maxMessage = 256 * 1024;  // also the largest destination write

// The pattern every stream is cut from (bench_common.hpp).
const Pattern& pattern();

// ---- What went wrong ----

// Failures by kind, with the first few details of each; a scenario fails
// when there is any.
class Report {
public:
    void fail(const std::string& kind, const std::string& detail);
    bool failed() const { return !kinds_.empty(); }
    std::uint64_t count(const std::string& kind) const;
    void print() const;

private:
    struct Kind {
        std::uint64_t count = 0;
        std::vector<std::string> details;
    };
    std::map<std::string, Kind> kinds_;
};

// ---- The program ----

// skarnveld on 127.0.0.1, a free port, no page folder; standard error goes to
// a scratch file. Killed with its parent (PR_SET_PDEATHSIG) and by the
// destructor at the latest.
class Program {
public:
    // `nofile`: the descriptor limit to start it with (soft and hard);
    // otherwise it inherits ours. Throws when it does not come up in 10 s.
    Program(const std::string& binary, std::optional<unsigned> nofile);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string log() const;
    // How it ended, when it has.
    std::optional<std::string> ended();
    // Open descriptors, resident and peak resident memory (KiB).
    int fds() const;
    long rssKib() const { return statusKib("VmRSS"); }
    long peakRssKib() const { return statusKib("VmHWM"); }
    void stop();

private:
    long statusKib(const char* key) const;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int port_ = 0;
    std::string logPath_;
};

// ---- Small waits ----
//
// g++ 12 may destroy a temporary inside a co_await expression twice: what is
// handed to a coroutine there is a named object, a reference or a view.

// Runs `op` on its own; an exception it ends with comes out of io_context::run.
void launch(const asio::any_io_executor& executor, asio::awaitable<void> op);

asio::awaitable<void> sleepFor(Clock::duration duration);

// Runs `op`; nothing when `limit` passes first (the operation is then cancelled).
template <typename T>
asio::awaitable<std::optional<T>> bounded(asio::awaitable<T> op, Clock::duration limit);
asio::awaitable<bool> bounded(asio::awaitable<void> op, Clock::duration limit);

// Reads what `socket` (non-blocking) has into `buffer`, waiting until there
// is something.
asio::awaitable<std::tuple<error_code, std::size_t>> readSome(tcp::socket& socket, std::span<std::uint8_t> buffer);

// One buffer for every read: reads are checked before the next wait.
std::span<std::uint8_t> sharedReadBuffer();

// Ends a connection with a reset instead of a FIN.
void resetNow(tcp::socket& socket);

// A log-uniform size in [1, limit]: many small, some near the limit.
std::size_t randomSize(std::mt19937_64& random, std::size_t limit = maxMessage);

// ---- The destination ----

// Listens on 127.0.0.1; each connection's first 8 bytes name a handler
// registered with expect(), which then owns the connection. Connections with
// an unknown name, or none, are read to their end and counted as strays.
class Peer {
public:
    using Handler = std::function<void(tcp::socket)>;
    explicit Peer(asio::io_context& io);
    int port() const { return port_; }
    // The 8 bytes a browser sends first to reach `handler`.
    std::string expect(Handler handler);
    std::uint64_t strays() const { return strays_; }
    void stop();

private:
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> identify(tcp::socket socket);
    tcp::acceptor acceptor_;
    int port_ = 0;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Handler> handlers_;
    std::uint64_t strays_ = 0;
};

// Destination behaviours that need nothing from the scenario.
asio::awaitable<void> echoUntilEnd(tcp::socket socket);
asio::awaitable<void> sinkUntilEnd(tcp::socket socket);

// ---- The browser's side ----

class WsClient {
public:
    explicit WsClient(asio::io_context& io) : socket(io) {}
    // Connects to the program and upgrades at /to/127.0.0.1:`destPort`;
    // empty on success, else what went wrong. Leaves the socket non-blocking.
    asio::awaitable<std::string> open(int port, int destPort);
    // The pattern bytes [offset, offset + size) of the stream `seed` as one
    // binary message; size at most maxMessage.
    asio::awaitable<error_code> sendPattern(std::uint64_t offset, std::uint64_t seed, std::size_t size);
    // `bytes` as one binary message.
    asio::awaitable<error_code> sendBytes(std::string_view bytes);
    // Bytes as they are (whole frames made by the caller).
    asio::awaitable<error_code> sendRaw(std::string_view frames);
    // Reads payload bytes until `size` more have come, comparing them with
    // `expected`; false on anything else (a close, the end, other bytes).
    asio::awaitable<bool> receiveExactly(std::string_view expected);

    tcp::socket socket;
    FrameReader frames;
    std::string early;  // bytes that came with the upgrade reply, for `frames`
};

// A bridge to the peer: upgrade, then the handler's name as the first
// message, then a wait for the peer to have it. Empty on success.
asio::awaitable<std::string> openBridge(WsClient& client, int port, Peer& peer, const Peer::Handler& handler,
                                        Clock::duration limit = 10s);

// ---- The program's other doors ----

// One GET /ping answered with 200 and "pong" within `limit`.
asio::awaitable<bool> pingOnce(int port, Clock::duration limit);
// /ping tried again until it answers or `limit` has passed.
asio::awaitable<bool> pingWithin(int port, Clock::duration limit);

// A plain TCP connection to the program; nothing on failure.
asio::awaitable<std::optional<tcp::socket>> connectTo(int port, Clock::duration limit = 10s);

// ---- Figures ----

// Pings and bridges enough to have run on every worker, then the program's
// descriptor count once it holds still: what "idle" means afterwards.
asio::awaitable<int> warmUp(Program& program, Peer& peer, Report& report);

// Waits up to `limit` for the descriptor count to come back to `idle`;
// the count at the end. A failure is reported when it did not.
asio::awaitable<int> expectIdleDescriptors(Program& program, int idle, std::string_view after, Report& report,
                                           Clock::duration limit = 15s);

// Resident memory once two readings 300 ms apart agree within 1 % (at most 5 s).
asio::awaitable<long> settledRss(Program& program);

// The program is still running and answers /ping; failures reported as `when`.
asio::awaitable<bool> expectAlive(Program& program, std::string_view when, Report& report);

std::string mib(std::uint64_t bytes);

// ---- Template definitions ----

} // namespace skarnveld::soak

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace skarnveld::soak {

template <typename T>
asio::awaitable<std::optional<T>> bounded(asio::awaitable<T> op, Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 0) co_return std::get<0>(std::move(result));
    co_return std::nullopt;
}

} // namespace skarnveld::soak
