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

#include "bench_common.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace skarnveld::bench;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t messageSize = 64 * 1024;
constexpr std::uint64_t window = 4 * messageSize;  // bytes a connection may have in flight
constexpr std::size_t readSize = 256 * 1024;

const Pattern pattern;
int serverPort = 0;
int echoPort = 0;
bool viaBridge = false;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bridge_client: %s\n", what.c_str());
    std::exit(1);
}

void raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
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
        std::string request = upgradeRequest(serverPort, echoPort);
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
        if (reply.rfind("HTTP/1.1 101", 0) != 0 || end == std::string::npos ||
            reply.find(expectedAccept) == std::string::npos)
            return error = "upgrade refused: " + reply.substr(0, reply.find("\r\n")), false;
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
        std::size_t head = clientFrameHead(size, frame);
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

// ---- Throughput: Asio, one thread, a writer and a reader per connection ----

struct Stream {
    explicit Stream(asio::io_context& io) : socket(io), wake(io) {}
    tcp::socket socket;
    asio::steady_timer wake;  // the writer waits here while it is a window ahead
    std::uint64_t seed = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    bool writerDone = false;
    bool failed = false;
};

bool stopWriting = false;

asio::awaitable<void> writer(Stream& s) {
    std::uint8_t head[14];
    std::size_t headSize = clientFrameHead(messageSize, head);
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
        auto [ec, n] = co_await asio::async_write(s.socket, buffers, asTuple);
        if (ec) {
            s.failed = true;
            break;
        }
    }
    s.writerDone = true;
    // A reader that has everything would otherwise wait for bytes that never come.
    if (s.received == s.sent) s.socket.cancel();
}

asio::awaitable<void> reader(Stream& s) {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[readSize]);
    FrameReader frames;
    auto check = [&](const std::uint8_t* data, std::size_t n) {
        if (s.received + n > s.sent || std::memcmp(data, pattern.at(s.received, s.seed), n) != 0) return false;
        s.received += n;
        return true;
    };
    while (!(s.writerDone && s.received == s.sent) && !s.failed) {
        auto [ec, n] = co_await s.socket.async_read_some(asio::buffer(buffer.get(), readSize), asTuple);
        if (ec) {
            if (!(s.writerDone && s.received == s.sent)) s.failed = true;
            break;
        }
        bool ok = viaBridge ? frames.feed(buffer.get(), n, check) == FrameReader::Status::more : check(buffer.get(), n);
        if (!ok) {
            s.failed = true;
            break;
        }
        s.wake.cancel();
    }
    if (s.failed) {
        boost::system::error_code ignored;
        s.socket.close(ignored);
        s.wake.cancel();
    }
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

// Connects to the bridge (upgraded) or straight to the echo server.
void openStream(tcp::socket& socket, const tcp::endpoint& target, const std::string& request) {
    socket.connect(target);
    socket.set_option(tcp::no_delay(true));
    if (!viaBridge) return;
    asio::write(socket, asio::buffer(request));
    std::string reply;
    std::size_t n = asio::read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n");
    if (reply.rfind("HTTP/1.1 101", 0) != 0 || n != reply.size()) fail("upgrade refused");
}

int runThroughput(int conns, double seconds, int pid) {
    asio::io_context io(1);
    std::vector<std::unique_ptr<Stream>> streams;
    tcp::endpoint target(asio::ip::address_v4::loopback(), static_cast<unsigned short>(viaBridge ? serverPort : echoPort));
    std::string request = upgradeRequest(serverPort, echoPort);
    for (int i = 0; i < conns; ++i) {
        auto s = std::make_unique<Stream>(io);
        s->seed = 4 * static_cast<std::uint64_t>(i) * 4099;
        openStream(s->socket, target, request);
        streams.push_back(std::move(s));
    }
    double cpuBefore = cpuSeconds(pid);
    auto start = Clock::now();
    for (auto& s : streams) {
        asio::co_spawn(io, writer(*s), asio::detached);
        asio::co_spawn(io, reader(*s), asio::detached);
    }
    asio::steady_timer stop(io, start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    stop.async_wait([&](auto) {
        stopWriting = true;
        for (auto& s : streams) s->wake.cancel();
    });
    // Whatever is still in flight ten seconds later has been lost.
    asio::steady_timer guard(io, start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 10)));
    guard.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        for (auto& s : streams) {
            if (!(s->writerDone && s->received == s->sent)) s->failed = true;
            boost::system::error_code ignored;
            s->socket.close(ignored);
            s->wake.cancel();
        }
    });
    // Runs until every reader has ended; then only the guard is left.
    while (io.run_one()) {
        bool allDone = std::all_of(streams.begin(), streams.end(), [](auto& s) {
            return s->failed || (s->writerDone && s->received == s->sent);
        });
        if (allDone) break;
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
    explicit GameConn(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::uint64_t seed = 0;
    std::uint64_t sent = 0;       // messages
    std::uint64_t received = 0;   // bytes
    std::array<Clock::time_point, gameInFlight> sentAt{};
    bool failed = false;
};

struct SlowEcho {
    Clock::time_point sentAt;
    double micros;
    std::size_t conn;
};

struct GameRun {
    Clock::time_point timedFrom, timedUntil;
    double slowMicros = 1000;
    std::vector<double> micros;
    std::vector<SlowEcho> slow;
    std::vector<double> lateMicros;  // how far behind its schedule each timed send went out
    bool stopSending = false;
    std::string failure;
};

bool gameSend(GameConn& c, GameRun& run) {
    if (c.sent - c.received / gameMessage >= gameInFlight) {
        run.failure = "more than 256 echoes outstanding on one bridge";
        return false;
    }
    std::uint64_t offset = c.sent * gameMessage;
    std::uint8_t frame[14 + gameMessage];
    std::size_t head = viaBridge ? clientFrameHead(gameMessage, frame) : 0;
    std::memcpy(frame + head, pattern.at(offset, c.seed, viaBridge), gameMessage);
    c.sentAt[c.sent % gameInFlight] = Clock::now();
    ++c.sent;
    // 70 bytes 20 times a second never fill a socket buffer unless the
    // other side has stopped reading for seconds: that counts as a failure.
    ssize_t n = ::send(c.socket.native_handle(), frame, head + gameMessage, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(head + gameMessage)) {
        run.failure = n < 0 ? "send: " + std::string(strerror(errno)) : "send took part of a message";
        return false;
    }
    return true;
}

asio::awaitable<void> gameSchedule(std::vector<std::unique_ptr<GameConn>>& conns, GameRun& run, Clock::time_point start,
                                   Clock::time_point end) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const std::uint64_t n = conns.size();
    const std::uint64_t periodNs = std::chrono::nanoseconds(gamePeriod).count();
    auto due = [&](std::uint64_t j) { return start + std::chrono::nanoseconds(j * periodNs / n); };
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

asio::awaitable<void> gameReader(GameConn& c, std::size_t index, GameRun& run) {
    std::array<std::uint8_t, 4096> buffer;
    FrameReader frames;
    Clock::time_point arrived;
    auto check = [&](const std::uint8_t* data, std::size_t n) {
        if (c.received + n > c.sent * gameMessage || std::memcmp(data, pattern.at(c.received, c.seed), n) != 0)
            return false;
        std::uint64_t before = c.received / gameMessage;
        c.received += n;
        // Each message whose last byte came in this read is timed.
        for (std::uint64_t m = before; m < c.received / gameMessage; ++m) {
            auto sentAt = c.sentAt[m % gameInFlight];
            if (sentAt < run.timedFrom || sentAt >= run.timedUntil) continue;
            double micros = std::chrono::duration<double, std::micro>(arrived - sentAt).count();
            run.micros.push_back(micros);
            if (micros > run.slowMicros) run.slow.push_back({sentAt, micros, index});
        }
        return true;
    };
    // Ends when everything sent has come back after the sending stopped, or
    // when the socket fails or is closed by the guard.
    while (!(run.stopSending && c.received == c.sent * gameMessage)) {
        auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(buffer), asTuple);
        arrived = Clock::now();
        if (ec) {
            c.failed = true;
            break;
        }
        bool ok = viaBridge ? frames.feed(buffer.data(), n, check) == FrameReader::Status::more
                            : check(buffer.data(), n);
        if (!ok) {
            c.failed = true;
            break;
        }
    }
}

double median(std::vector<double> values) { return percentile(values, 0.5); }

int runGame(int bridges, double seconds, int pid, double slowMicros) {
    if (bridges < 1 || seconds <= 0) fail("game: bad bridge count or duration");
    asio::io_context io(1);
    std::vector<std::unique_ptr<GameConn>> conns;
    tcp::endpoint target(asio::ip::address_v4::loopback(), static_cast<unsigned short>(viaBridge ? serverPort : echoPort));
    std::string request = upgradeRequest(serverPort, echoPort);
    for (int i = 0; i < bridges; ++i) {
        auto c = std::make_unique<GameConn>(io);
        c->seed = 4 * static_cast<std::uint64_t>(i) * 4099;
        openStream(c->socket, target, request);
        c->socket.non_blocking(true);
        conns.push_back(std::move(c));
    }
    GameRun run;
    run.slowMicros = slowMicros;
    auto start = Clock::now() + std::chrono::milliseconds(10);
    run.timedFrom = start + gameWarmUp;
    run.timedUntil = run.timedFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto expected = static_cast<std::size_t>(double(bridges) * 20 * seconds * 1.1) + 1024;
    run.micros.reserve(expected);
    run.lateMicros.reserve(expected);
    for (std::size_t i = 0; i < conns.size(); ++i) asio::co_spawn(io, gameReader(*conns[i], i, run), asio::detached);
    asio::co_spawn(io, gameSchedule(conns, run, start, run.timedUntil), asio::detached);
    // The CPU time read at both ends of the timed window. Owned with the
    // handlers that write it, so that none of them can write into memory
    // that is gone, whenever it runs.
    struct CpuWindow {
        double before = 0;
        double after = 0;
        bool over = false;
    };
    auto cpu = std::make_shared<CpuWindow>();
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
    // Whatever has not come back 5 s after the last send is lost.
    asio::steady_timer guard(io, run.timedUntil + std::chrono::seconds(5));
    guard.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        for (auto& c : conns) {
            if (c->received != c->sent * gameMessage) c->failed = true;
            boost::system::error_code ignored;
            c->socket.close(ignored);
        }
    });
    auto allDone = [&] {
        return run.stopSending && cpu->over &&
               std::all_of(conns.begin(), conns.end(),
                           [](auto& c) { return c->failed || c->received == c->sent * gameMessage; });
    };
    while (io.run_one()) {
        if (!run.failure.empty()) fail("game: " + run.failure);
        if (allDone()) break;
    }
    settleTimers(io, {&cpuMark, &cpuEnd, &guard});
    for (auto& c : conns)
        if (c->failed) fail("game: a bridge failed, sent wrong bytes or lost an echo");

    // Slow echoes per 100 ms window (by send time), and bursts: slow echoes
    // less than 20 ms apart, at least 10 of them.
    auto windows = static_cast<std::size_t>(std::ceil(seconds * 1000 / double(gameWindow.count())));
    std::vector<std::size_t> perWindow(windows, 0);
    std::sort(run.slow.begin(), run.slow.end(), [](auto& a, auto& b) { return a.sentAt < b.sentAt; });
    for (auto& s : run.slow) {
        auto index = static_cast<std::size_t>((s.sentAt - run.timedFrom) / gameWindow);
        if (index < windows) ++perWindow[index];
    }
    std::size_t burstWindows = std::count_if(perWindow.begin(), perWindow.end(),
                                             [](std::size_t n) { return n >= burstWindowMinimum; });
    std::size_t maxWindow = perWindow.empty() ? 0 : *std::max_element(perWindow.begin(), perWindow.end());
    struct Burst {
        Clock::time_point first, last;
        std::size_t echoes;
    };
    std::vector<Burst> bursts;
    for (std::size_t i = 0; i < run.slow.size();) {
        std::size_t j = i + 1;
        while (j < run.slow.size() && run.slow[j].sentAt - run.slow[j - 1].sentAt <= burstJoin) ++j;
        if (j - i >= burstWindowMinimum) bursts.push_back({run.slow[i].sentAt, run.slow[j - 1].sentAt, j - i});
        i = j;
    }
    std::size_t burstMaxEchoes = 0;
    double burstMaxMs = 0;
    std::vector<double> burstLengths, gaps;
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        burstMaxEchoes = std::max(burstMaxEchoes, bursts[i].echoes);
        double ms = std::chrono::duration<double, std::milli>(bursts[i].last - bursts[i].first).count();
        burstLengths.push_back(ms);
        burstMaxMs = std::max(burstMaxMs, ms);
        if (i > 0) gaps.push_back(std::chrono::duration<double, std::milli>(bursts[i].first - bursts[i - 1].first).count());
    }
    if (const char* path = std::getenv("GAME_SLOW_LOG"); path && *path) {
        std::ofstream log(path);
        for (auto& s : run.slow)
            log << std::chrono::duration_cast<std::chrono::nanoseconds>(s.sentAt.time_since_epoch()).count() << ' '
                << s.micros << ' ' << s.conn << '\n';
    }
    std::size_t n = run.micros.size();
    double p50 = percentile(run.micros, 0.50), p99 = percentile(run.micros, 0.99),
           p999 = percentile(run.micros, 0.999), maxMicros = run.micros.empty() ? 0 : run.micros.back();
    double late999 = percentile(run.lateMicros, 0.999);
    double lateMax = run.lateMicros.empty() ? 0 : run.lateMicros.back();
    double cpuPercent = pid > 0 ? (cpu->after - cpu->before) / seconds * 100 : 0;
    std::printf("n=%zu p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.0f slow_us=%.0f slow=%zu windows=%zu "
                "burst_windows=%zu max_window=%zu bursts=%zu burst_max_echoes=%zu burst_median_ms=%.1f "
                "burst_max_ms=%.1f burst_gap_ms=%.0f late_p999_us=%.0f late_max_us=%.0f cpu_pct=%.1f\n",
                n, p50, p99, p999, maxMicros, slowMicros, run.slow.size(), windows, burstWindows, maxWindow,
                bursts.size(), burstMaxEchoes, median(burstLengths), burstMaxMs, median(gaps), late999, lateMax, cpuPercent);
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
