// Load client for the bridge benchmark. Every scenario runs in one of two
// modes: "ws" goes through skarnveld (upgrade at /to/127.0.0.1:<echo>),
// "tcp" talks to the echo server directly, the baseline. Results go to
// standard output as one line of key=value pairs.
//
//   bridge_client throughput ws|tcp PORT ECHO_PORT CONNS SECONDS PID
//   bridge_client latency    ws|tcp PORT ECHO_PORT SECONDS
//   bridge_client setup      ws|tcp PORT ECHO_PORT PARALLEL SECONDS
//   bridge_client idle       ws     PORT ECHO_PORT COUNT
//   bridge_client game       ws|tcp PORT ECHO_PORT BRIDGES SECONDS PID [SLOW_US]
//
// PID is the process whose CPU time is read around the throughput or game
// window (0 for none). `idle` prints "open N", waits for a line on standard
// input, closes everything and prints "closed".
//
// `game` is what players do: many bridges, each echoing a 64-byte message
// 20 times a second. Every round trip is timed; echoes slower than SLOW_US
// (default 1000) are counted per 100 ms and gathered into bursts. With
// GAME_SLOW_LOG=FILE each slow echo is also written there as
// "SEND_MONOTONIC_NS ROUND_TRIP_US BRIDGE", to line up with a trace.

#include "net/as_tuple.hpp"
#include "support/descriptors.hpp"
#include "support/frame_reader.hpp"
#include "support/spawn_rethrowing.hpp"
#include "support/stream_pattern.hpp"
#include "support/ws_client.hpp"
#include "support/ws_frames.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using skarnveld::asTuple;
using skarnveld::testing::FrameReader;
using skarnveld::testing::raiseFileLimit;
using skarnveld::testing::spawnRethrowing;
using skarnveld::testing::WsClient;

namespace {

constexpr std::size_t messageSize = 64 * 1024;
constexpr std::uint64_t window = 4 * messageSize;  // bytes a connection may have in flight
constexpr std::size_t readSize = 256 * 1024;

const skarnveld::testing::StreamPattern& pattern = skarnveld::testing::streamPattern();
int serverPort = 0;
int echoPort = 0;
bool viaBridge = false;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bridge_client: %s\n", what.c_str());
    std::exit(1);
}

// utime + stime of `pid` in seconds.
double cpuSeconds(int pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name start at the state (field 3); utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * double(values.size())));
    return values[index];
}

// ---- Blocking connections: latency, set-up and idle ----

class BlockingConn {
public:
    ~BlockingConn() { closeNow(); }

    bool open(std::string& error) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return error = "socket: " + std::string(strerror(errno)), false;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A peer out of descriptors may leave a connection in its backlog
        // unanswered; no read or write here waits longer than this.
        timeval limit{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(viaBridge ? serverPort : echoPort));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return error = "connect: " + std::string(strerror(errno)), false;
        if (!viaBridge) return true;
        std::string request = skarnveld::testing::upgradeRequest(skarnveld::testing::bridgePath(echoPort));
        if (!writeAll(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()))
            return error = "upgrade write failed", false;
        std::string reply;
        char chunk[1024];
        // The reply head is short; 64 reads cover any split of it.
        for (int i = 0; i < 64 && reply.find("\r\n\r\n") == std::string::npos; ++i) {
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return error = "no upgrade reply within 5 s", false;
            if (n <= 0) return error = "upgrade reply cut off", false;
            reply.append(chunk, static_cast<std::size_t>(n));
        }
        auto end = reply.find("\r\n\r\n");
        if (end == std::string::npos) return error = "upgrade reply head too long", false;
        if (auto refusal = skarnveld::testing::upgradeRefusal(std::string_view(reply).substr(0, end + 4)))
            return error = "upgrade refused: " + *refusal, false;
        leftover_ = reply.substr(end + 4);
        return true;
    }

    bool writeAll(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // One message of `size` bytes from the pattern at stream offset `offset`.
    bool send(std::uint64_t offset, std::size_t size) {
        if (!viaBridge) return writeAll(pattern.at(offset, seed), size);
        std::uint8_t frame[14 + 256];
        std::size_t head = skarnveld::testing::clientFrameHead(size, frame);
        if (size > 256 || offset % 4 != 0) return false;
        std::memcpy(frame + head, pattern.at(offset, seed, true), size);
        return writeAll(frame, head + size);
    }

    // Reads until `size` payload bytes came back, each checked against the pattern.
    bool receive(std::uint64_t offset, std::size_t size) {
        std::uint64_t got = 0;
        auto check = [&](const std::uint8_t* data, std::size_t n) {
            if (got + n > size || std::memcmp(data, pattern.at(offset + got, seed), n) != 0) return false;
            got += n;
            return true;
        };
        if (!leftover_.empty()) {
            std::string bytes = std::move(leftover_);
            leftover_.clear();
            if (reader_.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), check) !=
                FrameReader::Status::more)
                return false;
        }
        std::uint8_t buffer[4096];
        // Each read brings at least one byte, so `size` reads always suffice.
        for (std::size_t i = 0; i <= size && got < size; ++i) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return false;
            if (!viaBridge) {
                if (!check(buffer, static_cast<std::size_t>(n))) return false;
            } else if (reader_.feed(buffer, static_cast<std::size_t>(n), check) != FrameReader::Status::more) {
                return false;
            }
        }
        return got == size;
    }

    void closeNow() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::uint64_t seed = 0;

private:
    int fd_ = -1;
    std::string leftover_;
    FrameReader reader_;
};

int runLatency(double seconds) {
    BlockingConn conn;
    std::string error;
    if (!conn.open(error)) fail(error);
    constexpr std::size_t size = 64;
    std::vector<double> micros;
    micros.reserve(1 << 20);
    std::uint64_t offset = 0;
    auto warmEnd = Clock::now() + std::chrono::milliseconds(300);
    auto end = warmEnd + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (std::size_t i = 0; i < (1u << 22); ++i) {
        auto start = Clock::now();
        if (start >= end) break;
        if (!conn.send(offset, size) || !conn.receive(offset, size)) fail("latency echo failed");
        offset += size;
        auto stop = Clock::now();
        if (start >= warmEnd) micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
    std::size_t n = micros.size();
    double p50 = percentile(micros, 0.50), p99 = percentile(micros, 0.99), p999 = percentile(micros, 0.999);
    std::printf("n=%zu p50_us=%.1f p99_us=%.1f p999_us=%.1f\n", n, p50, p99, p999);
    return 0;
}

int runSetup(int parallel, double seconds) {
    std::vector<std::vector<double>> perThread(static_cast<std::size_t>(parallel));
    std::vector<std::string> errors(static_cast<std::size_t>(parallel));
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel; ++t) {
        threads.emplace_back([&, t] {
            auto& micros = perThread[static_cast<std::size_t>(t)];
            for (std::size_t i = 0; i < 1000000; ++i) {
                auto begin = Clock::now();
                if (begin >= end) break;
                BlockingConn conn;
                conn.seed = 4 * (i % 1000);
                std::string error;
                if (!conn.open(error) || !conn.send(0, 1) || !conn.receive(0, 1)) {
                    errors[static_cast<std::size_t>(t)] = error.empty() ? "echo failed" : error;
                    break;
                }
                conn.closeNow();
                micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& error : errors)
        if (!error.empty()) fail("setup: " + error);
    std::vector<double> all;
    for (auto& micros : perThread) all.insert(all.end(), micros.begin(), micros.end());
    std::size_t n = all.size();
    double p50 = percentile(all, 0.50), p99 = percentile(all, 0.99);
    std::printf("n=%zu per_s=%.0f p50_us=%.1f p99_us=%.1f\n", n, double(n) / elapsed, p50, p99);
    return 0;
}

int runIdle(int count) {
    std::vector<std::unique_ptr<BlockingConn>> conns;
    conns.reserve(static_cast<std::size_t>(count));
    std::string error;
    for (int i = 0; i < count; ++i) {
        auto conn = std::make_unique<BlockingConn>();
        conn->seed = 4 * static_cast<std::uint64_t>(i % 1000);
        if (!conn->open(error)) break;
        if (!conn->send(0, 1) || !conn->receive(0, 1)) {
            error = "echo failed (bridge closed or no reply within 5 s)";
            break;
        }
        conns.push_back(std::move(conn));
    }
    std::printf("open %zu%s%s\n", conns.size(), error.empty() ? "" : " error=", error.c_str());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    conns.clear();
    std::printf("closed\n");
    return 0;
}

// ---- Connections of the throughput and game runs ----

// Opens every client, one after the other: bridges upgraded at the bridge
// to the echo server, or connections straight to it.
void openAll(asio::io_context& io, const std::vector<WsClient*>& clients) {
    std::string failure;
    auto opening = [&]() -> asio::awaitable<void> {
        for (auto* client : clients) {
            std::optional<int> destination;
            if (viaBridge) destination = echoPort;
            failure = co_await client->open(viaBridge ? serverPort : echoPort, destination);
            if (!failure.empty()) co_return;
        }
    };
    spawnRethrowing(io, opening());
    io.run();
    io.restart();
    if (!failure.empty()) fail(failure);
}

// Feeds what a connection read to `check`: through the frame reader for a
// bridge, as it is for a direct connection. False when the bytes are wrong
// or a bridge sent something else than data.
template <typename Check>
bool takeEchoed(FrameReader& frames, const std::uint8_t* data, std::size_t size, Check& check) {
    if (!viaBridge) return check(data, size);
    return frames.feed(data, size, check) == FrameReader::Status::more;
}

// The guard's and the stop's handlers capture the caller's locals by
// reference. Cancelled here, and every handler that is ready (theirs
// included, with operation_aborted) run, so that none is left queued when
// those locals go; the caller's context, declared before them, is destroyed
// after them and discards whatever is queued later without running it.
void settleTimers(asio::io_context& io, std::initializer_list<asio::steady_timer*> timers) {
    for (auto* timer : timers) timer->cancel();
    io.restart();
    io.poll();
}

Clock::duration secondsOf(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// ---- Throughput: Asio, one thread, a writer and a reader per connection ----

struct Stream {
    explicit Stream(asio::io_context& io) : client(io), wake(io) {}
    WsClient client;
    asio::steady_timer wake;  // the writer waits here while it is a window ahead
    std::uint64_t seed = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    bool writerDone = false;
    bool failed = false;

    bool done() const { return failed || (writerDone && received == sent); }
};

bool stopWriting = false;

asio::awaitable<void> writer(Stream& s) {
    std::uint8_t head[14];
    std::size_t headSize = skarnveld::testing::clientFrameHead(messageSize, head);
    while (!stopWriting) {
        if (s.sent - s.received >= window) {
            s.wake.expires_at(Clock::time_point::max());
            auto [ec] = co_await s.wake.async_wait(asTuple);
            (void)ec;
            continue;
        }
        std::array<asio::const_buffer, 2> buffers{
            asio::buffer(head, viaBridge ? headSize : 0),
            asio::buffer(pattern.at(s.sent, s.seed, viaBridge), messageSize)};
        // Counted before the write: the echo may be read before this
        // coroutine resumes.
        s.sent += messageSize;
        auto [ec, n] = co_await asio::async_write(s.client.socket, buffers, asTuple);
        if (ec) {
            s.failed = true;
            break;
        }
    }
    s.writerDone = true;
    // A reader that has everything would otherwise wait for bytes that never come.
    if (s.received == s.sent) s.client.socket.cancel();
}

asio::awaitable<void> reader(Stream& s) {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[readSize]);
    auto check = [&](const std::uint8_t* data, std::size_t n) {
        if (s.received + n > s.sent || std::memcmp(data, pattern.at(s.received, s.seed), n) != 0) return false;
        s.received += n;
        return true;
    };
    if (s.client.feedEarly(check) != FrameReader::Status::more) s.failed = true;
    while (!(s.writerDone && s.received == s.sent) && !s.failed) {
        auto [ec, n] = co_await s.client.socket.async_read_some(asio::buffer(buffer.get(), readSize), asTuple);
        if (ec) {
            if (!(s.writerDone && s.received == s.sent)) s.failed = true;
            break;
        }
        if (!takeEchoed(s.client.frames, buffer.get(), n, check)) {
            s.failed = true;
            break;
        }
        s.wake.cancel();
    }
    if (s.failed) {
        boost::system::error_code ignored;
        s.client.socket.close(ignored);
        s.wake.cancel();
    }
}

std::vector<std::unique_ptr<Stream>> openStreams(asio::io_context& io, int count) {
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<WsClient*> clients;
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<Stream>(io);
        s->seed = 4 * static_cast<std::uint64_t>(i) * 4099;
        clients.push_back(&s->client);
        streams.push_back(std::move(s));
    }
    openAll(io, clients);
    return streams;
}

int runThroughput(int conns, double seconds, int pid) {
    asio::io_context io(1);
    auto streams = openStreams(io, conns);
    double cpuBefore = cpuSeconds(pid);
    auto start = Clock::now();
    for (auto& s : streams) {
        spawnRethrowing(io, writer(*s));
        spawnRethrowing(io, reader(*s));
    }
    asio::steady_timer stop(io, start + secondsOf(seconds));
    stop.async_wait([&](auto) {
        stopWriting = true;
        for (auto& s : streams) s->wake.cancel();
    });
    // Whatever is still in flight ten seconds later has been lost.
    asio::steady_timer guard(io, start + secondsOf(seconds + 10));
    guard.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        for (auto& s : streams) {
            if (!(s->writerDone && s->received == s->sent)) s->failed = true;
            boost::system::error_code ignored;
            s->client.socket.close(ignored);
            s->wake.cancel();
        }
    });
    // Runs until every reader has ended; then only the guard is left.
    while (io.run_one()) {
        if (std::all_of(streams.begin(), streams.end(), [](auto& s) { return s->done(); })) break;
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpuSeconds(pid) - cpuBefore;
    settleTimers(io, {&stop, &guard});
    std::uint64_t bytes = 0;
    for (auto& s : streams) {
        if (s->failed) fail("throughput: a connection failed or lost bytes");
        bytes += s->received;
    }
    double gib = double(bytes) / (1024.0 * 1024 * 1024);
    std::printf("bytes=%llu seconds=%.3f mib_s=%.1f cpu_s=%.3f cpu_s_per_gib=%.3f\n",
                static_cast<unsigned long long>(bytes), elapsed, double(bytes) / (1024.0 * 1024) / elapsed, cpu,
                gib > 0 ? cpu / gib : 0.0);
    return 0;
}


// ---- Game load: many bridges, small messages on a fixed beat ----
//
// One thread. A single timer walks the send schedule: bridge i sends its
// message k at start + k·50 ms + i·50 ms/N, so sends are spread evenly and
// never line up; the schedule is in absolute times, so a late wake-up sends
// everything due at once and the beat does not drift. Each bridge has a
// reader that checks every echoed byte and times each message from its send
// to the arrival of its last byte.

constexpr std::size_t gameMessage = 64;
constexpr auto gamePeriod = std::chrono::milliseconds(50);   // 20 messages a second
constexpr auto gameWarmUp = std::chrono::seconds(1);
constexpr auto gameWindow = std::chrono::milliseconds(100);  // slow echoes are counted per window
constexpr std::size_t gameInFlight = 256;                    // per bridge: 12.8 s behind is a failure
constexpr std::size_t burstWindowMinimum = 10;               // slow echoes that make a window a burst
constexpr auto burstJoin = std::chrono::milliseconds(20);    // slow echoes this close belong to one burst

struct GameConn {
    explicit GameConn(asio::io_context& io) : client(io) {}
    WsClient client;
    std::uint64_t seed = 0;
    std::uint64_t sent = 0;       // messages
    std::uint64_t received = 0;   // bytes
    std::array<Clock::time_point, gameInFlight> sentAt{};
    bool failed = false;

    bool allBack() const { return received == sent * gameMessage; }
};

struct SlowEcho {
    Clock::time_point sentAt;
    double micros;
    std::size_t conn;
};

struct GameRun {
    Clock::time_point start, timedFrom, timedUntil;
    double seconds = 0;
    double slowMicros = 1000;
    std::vector<double> micros;
    std::vector<SlowEcho> slow;
    std::vector<double> lateMicros;  // how far behind its schedule each timed send went out
    bool stopSending = false;
    std::string failure;
};

// The run's times, from 10 ms from now: a warm-up, then `seconds` timed.
GameRun planGameRun(int bridges, double seconds, double slowMicros) {
    GameRun run;
    run.seconds = seconds;
    run.slowMicros = slowMicros;
    run.start = Clock::now() + std::chrono::milliseconds(10);
    run.timedFrom = run.start + gameWarmUp;
    run.timedUntil = run.timedFrom + secondsOf(seconds);
    auto expected = static_cast<std::size_t>(double(bridges) * 20 * seconds * 1.1) + 1024;
    run.micros.reserve(expected);
    run.lateMicros.reserve(expected);
    return run;
}

bool gameSend(GameConn& c, GameRun& run) {
    if (c.sent - c.received / gameMessage >= gameInFlight) {
        run.failure = "more than 256 echoes outstanding on one bridge";
        return false;
    }
    std::uint64_t offset = c.sent * gameMessage;
    std::uint8_t frame[14 + gameMessage];
    std::size_t head = viaBridge ? skarnveld::testing::clientFrameHead(gameMessage, frame) : 0;
    std::memcpy(frame + head, pattern.at(offset, c.seed, viaBridge), gameMessage);
    c.sentAt[c.sent % gameInFlight] = Clock::now();
    ++c.sent;
    // 70 bytes 20 times a second never fill a socket buffer unless the
    // other side has stopped reading for seconds: that counts as a failure.
    ssize_t n = ::send(c.client.socket.native_handle(), frame, head + gameMessage, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(head + gameMessage)) {
        run.failure = n < 0 ? "send: " + std::string(strerror(errno)) : "send took part of a message";
        return false;
    }
    return true;
}

asio::awaitable<void> gameSchedule(std::vector<std::unique_ptr<GameConn>>& conns, GameRun& run) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const std::uint64_t n = conns.size();
    const std::uint64_t periodNs = std::chrono::nanoseconds(gamePeriod).count();
    auto due = [&](std::uint64_t j) { return run.start + std::chrono::nanoseconds(j * periodNs / n); };
    const auto end = run.timedUntil;
    std::uint64_t next = 0;
    // Bounded by the schedule: the last send is due before `end`.
    while (!run.stopSending && due(next) < end) {
        timer.expires_at(due(next));
        auto [ec] = co_await timer.async_wait(asTuple);
        (void)ec;
        auto now = Clock::now();
        for (; due(next) <= now && due(next) < end; ++next) {
            if (due(next) >= run.timedFrom)
                run.lateMicros.push_back(std::chrono::duration<double, std::micro>(now - due(next)).count());
            if (!gameSend(*conns[next % n], run)) {
                run.stopSending = true;
                break;
            }
        }
    }
    run.stopSending = true;
}

// Times each message whose last byte came at `arrived`, among the `before`
// messages whole before this read and those whole now.
void timeArrivals(GameConn& c, std::size_t index, GameRun& run, std::uint64_t before, Clock::time_point arrived) {
    for (std::uint64_t m = before; m < c.received / gameMessage; ++m) {
        auto sentAt = c.sentAt[m % gameInFlight];
        if (sentAt < run.timedFrom || sentAt >= run.timedUntil) continue;
        double micros = std::chrono::duration<double, std::micro>(arrived - sentAt).count();
        run.micros.push_back(micros);
        if (micros > run.slowMicros) run.slow.push_back({sentAt, micros, index});
    }
}

asio::awaitable<void> gameReader(GameConn& c, std::size_t index, GameRun& run) {
    std::array<std::uint8_t, 4096> buffer;
    Clock::time_point arrived;
    auto check = [&](const std::uint8_t* data, std::size_t n) {
        if (c.received + n > c.sent * gameMessage || std::memcmp(data, pattern.at(c.received, c.seed), n) != 0)
            return false;
        std::uint64_t before = c.received / gameMessage;
        c.received += n;
        timeArrivals(c, index, run, before, arrived);
        return true;
    };
    if (c.client.feedEarly(check) != FrameReader::Status::more) c.failed = true;
    // Ends when everything sent has come back after the sending stopped, or
    // when the socket fails or is closed by the guard.
    while (!c.failed && !(run.stopSending && c.allBack())) {
        auto [ec, n] = co_await c.client.socket.async_read_some(asio::buffer(buffer), asTuple);
        arrived = Clock::now();
        if (ec || !takeEchoed(c.client.frames, buffer.data(), n, check)) c.failed = true;
    }
}

std::vector<std::unique_ptr<GameConn>> openGameConns(asio::io_context& io, int bridges) {
    std::vector<std::unique_ptr<GameConn>> conns;
    std::vector<WsClient*> clients;
    for (int i = 0; i < bridges; ++i) {
        auto c = std::make_unique<GameConn>(io);
        c->seed = 4 * static_cast<std::uint64_t>(i) * 4099;
        clients.push_back(&c->client);
        conns.push_back(std::move(c));
    }
    openAll(io, clients);
    return conns;
}

// The CPU time of `pid` read at both ends of the timed window. Owned with
// the handlers that write it, so that none of them can write into memory
// that is gone, whenever it runs.
struct CpuWindow {
    double before = 0;
    double after = 0;
    bool over = false;
};

// Runs the game until every echo is back after the last send, or lost: whatever
// has not come back 5 s after the last send is. The CPU time of `pid` over
// the timed window goes to `cpu`.
void playGame(asio::io_context& io, std::vector<std::unique_ptr<GameConn>>& conns, GameRun& run, int pid,
              const std::shared_ptr<CpuWindow>& cpu) {
    for (std::size_t i = 0; i < conns.size(); ++i) spawnRethrowing(io, gameReader(*conns[i], i, run));
    spawnRethrowing(io, gameSchedule(conns, run));
    asio::steady_timer cpuMark(io, run.timedFrom);
    cpuMark.async_wait([cpu, pid](boost::system::error_code ec) {
        if (!ec) cpu->before = cpuSeconds(pid);
    });
    asio::steady_timer cpuEnd(io, run.timedUntil);
    cpuEnd.async_wait([cpu, pid](boost::system::error_code ec) {
        if (ec) return;
        cpu->after = cpuSeconds(pid);
        cpu->over = true;
    });
    asio::steady_timer guard(io, run.timedUntil + std::chrono::seconds(5));
    guard.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        for (auto& c : conns) {
            if (!c->allBack()) c->failed = true;
            boost::system::error_code ignored;
            c->client.socket.close(ignored);
        }
    });
    auto allDone = [&] {
        return run.stopSending && cpu->over &&
               std::all_of(conns.begin(), conns.end(), [](auto& c) { return c->failed || c->allBack(); });
    };
    while (io.run_one()) {
        if (!run.failure.empty()) fail("game: " + run.failure);
        if (allDone()) break;
    }
    settleTimers(io, {&cpuMark, &cpuEnd, &guard});
}

double median(std::vector<double> values) { return percentile(values, 0.5); }

// Slow echoes per 100 ms window (by send time) and bursts of them: slow
// echoes less than 20 ms apart, at least 10 of them.
struct SlowFigures {
    std::size_t windows = 0;
    std::size_t burstWindows = 0;
    std::size_t maxWindow = 0;
    std::size_t bursts = 0;
    std::size_t burstMaxEchoes = 0;
    double burstMedianMs = 0;
    double burstMaxMs = 0;
    double burstGapMs = 0;
};

// `slow` sorted by send time.
SlowFigures slowFigures(const std::vector<SlowEcho>& slow, Clock::time_point timedFrom, double seconds) {
    SlowFigures figures;
    figures.windows = static_cast<std::size_t>(std::ceil(seconds * 1000 / double(gameWindow.count())));
    std::vector<std::size_t> perWindow(figures.windows, 0);
    for (auto& s : slow) {
        auto index = static_cast<std::size_t>((s.sentAt - timedFrom) / gameWindow);
        if (index < figures.windows) ++perWindow[index];
    }
    figures.burstWindows = std::count_if(perWindow.begin(), perWindow.end(),
                                         [](std::size_t n) { return n >= burstWindowMinimum; });
    figures.maxWindow = perWindow.empty() ? 0 : *std::max_element(perWindow.begin(), perWindow.end());
    std::vector<double> lengths, gaps;
    Clock::time_point previousFirst;
    for (std::size_t i = 0; i < slow.size();) {
        std::size_t j = i + 1;
        while (j < slow.size() && slow[j].sentAt - slow[j - 1].sentAt <= burstJoin) ++j;
        if (j - i >= burstWindowMinimum) {
            double ms = std::chrono::duration<double, std::milli>(slow[j - 1].sentAt - slow[i].sentAt).count();
            if (figures.bursts > 0)
                gaps.push_back(std::chrono::duration<double, std::milli>(slow[i].sentAt - previousFirst).count());
            ++figures.bursts;
            previousFirst = slow[i].sentAt;
            figures.burstMaxEchoes = std::max(figures.burstMaxEchoes, j - i);
            figures.burstMaxMs = std::max(figures.burstMaxMs, ms);
            lengths.push_back(ms);
        }
        i = j;
    }
    figures.burstMedianMs = median(lengths);
    figures.burstGapMs = median(gaps);
    return figures;
}

// With GAME_SLOW_LOG=FILE, every slow echo as "SEND_MONOTONIC_NS ROUND_TRIP_US BRIDGE".
void writeSlowLog(const std::vector<SlowEcho>& slow) {
    const char* path = std::getenv("GAME_SLOW_LOG");
    if (!path || !*path) return;
    std::ofstream log(path);
    for (auto& s : slow)
        log << std::chrono::duration_cast<std::chrono::nanoseconds>(s.sentAt.time_since_epoch()).count() << ' '
            << s.micros << ' ' << s.conn << '\n';
}

void printGameFigures(GameRun& run, const SlowFigures& slow, double cpuPercent) {
    std::size_t n = run.micros.size();
    double p50 = percentile(run.micros, 0.50), p99 = percentile(run.micros, 0.99),
           p999 = percentile(run.micros, 0.999), maxMicros = run.micros.empty() ? 0 : run.micros.back();
    double late999 = percentile(run.lateMicros, 0.999);
    double lateMax = run.lateMicros.empty() ? 0 : run.lateMicros.back();
    std::printf("n=%zu p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.0f slow_us=%.0f slow=%zu windows=%zu "
                "burst_windows=%zu max_window=%zu bursts=%zu burst_max_echoes=%zu burst_median_ms=%.1f "
                "burst_max_ms=%.1f burst_gap_ms=%.0f late_p999_us=%.0f late_max_us=%.0f cpu_pct=%.1f\n",
                n, p50, p99, p999, maxMicros, run.slowMicros, run.slow.size(), slow.windows, slow.burstWindows,
                slow.maxWindow, slow.bursts, slow.burstMaxEchoes, slow.burstMedianMs, slow.burstMaxMs,
                slow.burstGapMs, late999, lateMax, cpuPercent);
}

int runGame(int bridges, double seconds, int pid, double slowMicros) {
    if (bridges < 1 || seconds <= 0) fail("game: bad bridge count or duration");
    asio::io_context io(1);
    auto conns = openGameConns(io, bridges);
    GameRun run = planGameRun(bridges, seconds, slowMicros);
    auto cpu = std::make_shared<CpuWindow>();
    playGame(io, conns, run, pid, cpu);
    for (auto& c : conns)
        if (c->failed) fail("game: a bridge failed, sent wrong bytes or lost an echo");
    std::sort(run.slow.begin(), run.slow.end(), [](auto& a, auto& b) { return a.sentAt < b.sentAt; });
    writeSlowLog(run.slow);
    double cpuPercent = pid > 0 ? (cpu->after - cpu->before) / seconds * 100 : 0;
    printGameFigures(run, slowFigures(run.slow, run.timedFrom, seconds), cpuPercent);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 4 || (args[1] != "ws" && args[1] != "tcp")) {
        std::fprintf(stderr, "usage: bridge_client SCENARIO ws|tcp PORT ECHO_PORT ARGS...\n");
        return 2;
    }
    raiseFileLimit();
    viaBridge = args[1] == "ws";
    serverPort = std::stoi(args[2]);
    echoPort = std::stoi(args[3]);
    try {
        if (args[0] == "throughput" && args.size() == 7)
            return runThroughput(std::stoi(args[4]), std::stod(args[5]), std::stoi(args[6]));
        if (args[0] == "latency" && args.size() == 5) return runLatency(std::stod(args[4]));
        if (args[0] == "setup" && args.size() == 6) return runSetup(std::stoi(args[4]), std::stod(args[5]));
        if (args[0] == "idle" && args.size() == 5) return runIdle(std::stoi(args[4]));
        if (args[0] == "game" && (args.size() == 7 || args.size() == 8))
            return runGame(std::stoi(args[4]), std::stod(args[5]), std::stoi(args[6]),
                           args.size() == 8 ? std::stod(args[7]) : 1000.0);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    std::fprintf(stderr, "bridge_client: bad arguments\n");
    return 2;
}
