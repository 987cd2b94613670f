#include "soak_kit.hpp"

#include "net/deadline.hpp"

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace skarnveld::soak {

// ---- Report ----

void Report::fail(const std::string& kind, const std::string& detail) {
    auto& entry = kinds_[kind];
    ++entry.count;
    // The count keeps rising after details stop: seven failures of one kind print as 7 with five
    // detail lines.
    if (entry.details.size() < 5) entry.details.push_back(detail);
}

std::uint64_t Report::count(const std::string& kind) const {
    // Looked up with find because operator[] would create an entry, and failed() is true as soon
    // as any entry exists.
    auto found = kinds_.find(kind);
    return found == kinds_.end() ? 0 : found->second.count;
}

void Report::add(const Report& other) {
    for (const auto& [kind, entry] : other.kinds_) {
        auto& mine = kinds_[kind];
        mine.count += entry.count;
        for (const auto& detail : entry.details)
            if (mine.details.size() < 5) mine.details.push_back(detail);
    }
}

void Report::print() const {
    for (const auto& [kind, entry] : kinds_) {
        std::printf("FAILED %s: %llu\n", kind.c_str(), static_cast<unsigned long long>(entry.count));
        for (const auto& detail : entry.details) std::printf("    %s\n", detail.c_str());
    }
    std::fflush(stdout);
}

// ---- Waits ----

asio::awaitable<void> sleepFor(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asTuple);
}

asio::awaitable<bool> readsToEnd(tcp::socket& socket, Clock::time_point deadline) {
    for (int i = 0; i < 100000; ++i) {
        auto [ec, n] = co_await readSome(socket, sharedReadBuffer(), deadline);
        if (ec == asio::error::timed_out) co_return false;
        // A reset counts as an end just like a FIN, so true says the connection is over, not that
        // it closed in order.
        if (ec || n == 0) co_return true;
    }
    co_return true;
}

std::span<std::uint8_t> sharedReadBuffer() {
    // Allocated on the first call and never resized, so spans handed out earlier stay valid. Their
    // contents last only until another coroutine reads.
    static std::vector<std::uint8_t> buffer(maxMessage);
    return buffer;
}

void resetNow(tcp::socket& socket) {
    error_code ignored;
    if (!socket.is_open()) return;
    // Must come before close: a zero linger time makes close drop unsent data and send the reset.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

std::size_t randomSize(std::mt19937_64& random, std::size_t limit) {
    // Drawing the exponent evenly gives each doubling of size the same share. For a limit of
    // 262144, the middle draw is about 6.24, which gives a size near 512. The limit must be at
    // least 1, for the logarithm and for the clamp.
    std::uniform_real_distribution<double> exponent(0.0, std::log(double(limit)));
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::exp(exponent(random))), 1, limit);
}

const std::string& closeFrame() {
    // Status codes travel high byte first: 3 * 256 + 232 = 1000.
    static const std::string frame = testing::clientFrame(8, std::string("\x03\xe8", 2));  // 1000
    return frame;
}

// ---- Bridges ----

asio::awaitable<std::string> openBridge(WsClient& client, int port, Peer& peer, const Peer::Handler& handler,
                                        Clock::duration limit) {
    // On the heap because the peer may call the handler after this coroutine has given up and its
    // frame is gone.
    auto reached = std::make_shared<bool>(false);
    std::string name = peer.expect([reached, handler](tcp::socket socket) {
        *reached = true;
        handler(std::move(socket));
    });
    auto deadline = within(limit);
    auto opened = co_await client.open(port, peer.port(), deadline);
    // The clock picks the wording: a failure at or past the deadline is reported as a time-out,
    // whatever text the client returned.
    if (!opened.empty()) co_return Clock::now() >= deadline ? "no upgrade reply within the limit" : opened;
    auto sent = co_await client.sendBytes(name);
    if (sent) co_return "first message: " + sent.message();
    // This wait gets a fresh limit of its own, so with 10 s the opening and the wait can take
    // about 20 s together. Sleeping between looks frees the single thread to run the peer's
    // accept.
    auto start = Clock::now();
    while (!*reached && Clock::now() - start < limit) co_await sleepFor(2ms);
    if (!*reached) co_return "the destination was not reached within the limit";
    co_return std::string{};
}

// ---- Other doors ----

asio::awaitable<std::optional<tcp::socket>> connectTo(int port, Clock::duration limit) {
    tcp::socket socket(co_await asio::this_coro::executor);
    tcp::endpoint program(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    auto [ec] = co_await withDeadline(socket.async_connect(program, asio::deferred), within(limit));
    if (ec) co_return std::nullopt;
    co_return std::optional<tcp::socket>(std::move(socket));
}

asio::awaitable<bool> pingOnce(int port, Clock::duration limit) {
    // One deadline covers connect, write and read, so a slow connect leaves less time for the
    // reply.
    auto deadline = within(limit);
    tcp::socket socket(co_await asio::this_coro::executor);
    tcp::endpoint program(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    auto [ec] = co_await withDeadline(socket.async_connect(program, asio::deferred), deadline);
    if (ec) co_return false;
    // Connection: close asks the server to end the stream, which is what finishes the read below.
    std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto [writeError, written] =
        co_await withDeadline<std::size_t>(asio::async_write(socket, asio::buffer(request), asio::deferred), deadline);
    if (writeError) co_return false;
    std::string reply;
    // To the end: a time-out is the only failure that counts.
    auto [readError, n] = co_await withDeadline<std::size_t>(
        asio::async_read(socket, asio::dynamic_buffer(reply, 64 * 1024), asio::deferred), deadline);
    if (readError == asio::error::timed_out) co_return false;
    // The text decides, not the read error, as a normal reply ends in end-of-file. rfind from
    // position 0 tests only the start.
    co_return reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find("pong") != std::string::npos;
}

asio::awaitable<bool> pingWithin(int port, Clock::duration limit) {
    auto end = Clock::now() + limit;
    for (int i = 0; i < 10000; ++i) {
        auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) break;
        // Capping a try at 2 s leaves room for others: with a 10 s limit and a program that never
        // replies, tries start at about 0, 2.1, 4.2, 6.3 and 8.4 s, the last with 1.6 s left.
        if (co_await pingOnce(port, std::min<Clock::duration>(left, 2s))) co_return true;
        co_await sleepFor(100ms);
    }
    co_return false;
}

// ---- Figures ----

asio::awaitable<int> warmUp(SoakedProgram& program, Peer& peer, Report& report) {
    auto executor = co_await asio::this_coro::executor;
    // hardware_concurrency may return 0 when unknown, hence the floor of one. Eight cores give 16
    // rounds.
    unsigned rounds = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < rounds; ++i) {
        if (!co_await pingOnce(program.port(), 10s)) report.fail("warm-up", "/ping did not answer");
        WsClient client(executor);
        // The echo runs as its own coroutine, so the handler returns at once and the peer is not
        // held up.
        Peer::Handler echo = [executor](tcp::socket socket) { launch(executor, echoUntilEnd(std::move(socket))); };
        auto error = co_await openBridge(client, program.port(), peer, echo);
        if (!error.empty()) {
            report.fail("warm-up", "bridge: " + error);
            continue;
        }
        std::string_view word = "warm";
        auto sendError = co_await client.sendBytes(word);
        bool echoed = !sendError && co_await client.receiveExactly(word);
        if (!echoed) report.fail("warm-up", "a 4-byte echo through a bridge did not come back");
        co_await client.sendRaw(closeFrame());
        error_code ignored;
        client.socket.close(ignored);
    }
    // Connections take a moment to close; then the count holds still.
    int last = -1;
    // Two equal readings in a row end the loop; otherwise the latest reading is returned after
    // about 10 s.
    for (int i = 0; i < 50; ++i) {
        co_await sleepFor(200ms);
        int now = program.fds();
        if (now == last) break;
        last = now;
    }
    co_return last;
}

asio::awaitable<int> expectIdleDescriptors(SoakedProgram& program, int idle, std::string_view after, Report& report,
                                           Clock::duration limit) {
    // Fewer than idle is no leak: an accept loop that gave up its spare
    // descriptor at the limit takes it back at its next accept.
    auto end = Clock::now() + limit;
    int now = program.fds();
    while (now > idle && Clock::now() < end) {
        co_await sleepFor(100ms);
        now = program.fds();
    }
    if (now > idle)
        report.fail("descriptors not back to idle",
                    std::string(after) + ": " + std::to_string(now) + " open, idle was " + std::to_string(idle));
    co_return now;
}

asio::awaitable<long> settledRss(SoakedProgram& program) {
    long last = program.rssKib();
    for (int i = 0; i < 16; ++i) {
        co_await sleepFor(300ms);
        long now = program.rssKib();
        // The 64 KiB floor keeps small programs from failing on page noise: at 3000 KiB, 1 % would
        // be only 30, while at 20000 KiB the 1 % rule allows 200.
        if (std::labs(now - last) <= std::max(64L, last / 100)) co_return now;
        last = now;
    }
    co_return last;
}

asio::awaitable<bool> expectAlive(SoakedProgram& program, std::string_view when, Report& report) {
    // Asked first, so a program that has exited is reported with how it ended instead of as ten
    // seconds of unanswered pings.
    if (auto how = program.ended()) {
        report.fail("program ended", std::string(when) + ": " + *how);
        co_return false;
    }
    if (!co_await pingWithin(program.port(), 10s)) {
        report.fail("/ping unanswered", std::string(when) + ": no answer within 10 s");
        co_return false;
    }
    co_return true;
}

std::string mib(std::uint64_t bytes) {
    char text[32];
    // 1572864 bytes give "1.5 MiB". The largest 64-bit value needs 20 characters, well inside the
    // buffer.
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    return text;
}

} // namespace skarnveld::soak
