#pragma once
// What the soak client's scenarios share: a list of what went wrong, small
// waits, bridges to the peer (peer.hpp), /ping, and the program's figures.
// The program is soaked_program.hpp's, the browser's side is
// support/ws_client.hpp's. Everything runs on one thread, in one io_context.

#include "net/as_tuple.hpp"
#include "peer.hpp"
#include "soaked_program.hpp"
#include "support/frame_reader.hpp"
#include "support/spawn_rethrowing.hpp"
#include "support/stream_pattern.hpp"
#include "support/ws_client.hpp"
#include "support/ws_frames.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace skarnveld::soak {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing::echoUntilEnd;
using testing::FrameReader;
using testing::readSome;
using testing::WsClient;

inline constexpr std::size_t maxMessage = 256 * 1024;  // also the largest destination write

// The pattern every stream is cut from.
inline const testing::StreamPattern& pattern() { return testing::streamPattern(); }

// A deadline `limit` from now.
inline Clock::time_point within(Clock::duration limit) { return Clock::now() + limit; }

// ---- What went wrong ----

// Failures by kind, with the first few details of each; a scenario fails
// when there is any.
class Report {
public:
    void fail(const std::string& kind, const std::string& detail);
    bool failed() const { return !kinds_.empty(); }
    std::uint64_t count(const std::string& kind) const;
    void print() const;
    // Another report's failures, as if they had been reported here.
    void add(const Report& other);

private:
    struct Kind {
        std::uint64_t count = 0;
        std::vector<std::string> details;
    };
    std::map<std::string, Kind> kinds_;
};

// ---- Small waits ----
//
// g++ 12 may destroy a temporary inside a co_await expression twice: what is
// handed to a coroutine there is a named object, a reference or a view.

// Runs `op` on its own; an exception it ends with comes out of io_context::run.
inline void launch(const asio::any_io_executor& executor, asio::awaitable<void> op) {
    testing::spawnRethrowing(executor, std::move(op));
}

asio::awaitable<void> sleepFor(Clock::duration duration);

// One buffer for every read: reads are checked before the next wait.
std::span<std::uint8_t> sharedReadBuffer();

// Reads `socket` (non-blocking) until its end or an error, at most until
// `deadline`; false when the deadline came first.
asio::awaitable<bool> readsToEnd(tcp::socket& socket, Clock::time_point deadline);

// Ends a connection with a reset instead of a FIN.
void resetNow(tcp::socket& socket);

// A log-uniform size in [1, limit]: many small, some near the limit.
std::size_t randomSize(std::mt19937_64& random, std::size_t limit = maxMessage);

// A client's close frame with status 1000.
const std::string& closeFrame();

// ---- Bridges ----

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
asio::awaitable<int> warmUp(SoakedProgram& program, Peer& peer, Report& report);

// Waits up to `limit` for the descriptor count to come back to `idle`;
// the count at the end. A failure is reported when it did not.
asio::awaitable<int> expectIdleDescriptors(SoakedProgram& program, int idle, std::string_view after, Report& report,
                                           Clock::duration limit = 15s);

// Resident memory once two readings 300 ms apart agree within 1 % (at most 5 s).
asio::awaitable<long> settledRss(SoakedProgram& program);

// The program is still running and answers /ping; failures reported as `when`.
asio::awaitable<bool> expectAlive(SoakedProgram& program, std::string_view when, Report& report);

std::string mib(std::uint64_t bytes);

} // namespace skarnveld::soak
