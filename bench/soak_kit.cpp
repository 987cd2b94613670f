/*
 * Runs a program as a child process and drives it over loopback with WebSocket bridges, pings and
 * plain connections, noting failures in a Report instead of stopping. A bridge goes from a
 * WsClient through the program to the Peer, which reads an 8-byte name from the connection and
 * hands the socket to the handler registered under it. So expect() has to come before the client
 * sends that name, as openBridge() does. The coroutines share one read buffer and plain, unlocked
 * state, which relies on their all running on one thread. The measuring functions at the end poll
 * /proc until a figure holds still or a time limit passes.
 */
#include "soak_kit.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace skarnveld::soak {

const Pattern& pattern() {
    // Built on the first call and shared from then on; sendPattern() relies on getting the same
    // object each time, since it subtracts two pointers into it.
    static const Pattern shared;
    return shared;
}

// ---- Report ----

void Report::fail(const std::string& kind, const std::string& detail) {
    // Creates the entry on the first failure of a kind, which is also what makes failed() true.
    // The count goes on rising after the fifth detail, so a failure repeated thousands of times
    // stays short in print().
    auto& entry = kinds_[kind];
    ++entry.count;
    if (entry.details.size() < 5) entry.details.push_back(detail);
}

std::uint64_t Report::count(const std::string& kind) const {
    // A lookup with [] would add an empty entry, and failed() would then report a failure that did
    // not happen.
    auto found = kinds_.find(kind);
    return found == kinds_.end() ? 0 : found->second.count;
}

void Report::print() const {
    for (const auto& [kind, entry] : kinds_) {
        std::printf("FAILED %s: %llu\n", kind.c_str(), static_cast<unsigned long long>(entry.count));
        for (const auto& detail : entry.details) std::printf("    %s\n", detail.c_str());
    }
    std::fflush(stdout);
}

// ---- Program ----

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Forks, starts the binary with its standard error going to a scratch file, and polls that file
// for the port the program chose. When this returns, port_ is set and the program has announced
// its relay.
Program::Program(const std::string& binary, std::optional<unsigned> nofile) {
    char path[] = "/tmp/skarnveld-soak-XXXXXX";
    int logFd = ::mkstemp(path);
    if (logFd < 0) throw std::runtime_error("mkstemp: " + std::string(std::strerror(errno)));
    logPath_ = path;
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
        // The child: only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died between fork and prctl, and then the death signal would not
        // come. A changed parent pid shows that case.
        if (::getppid() != parent) ::_exit(127);
        if (nofile) {
            rlimit limit{*nofile, *nofile};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        // The log descriptor is duplicated onto standard error first, because the close_range
        // below closes the original too.
        int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        // Nothing of ours may stay open in the program: it would count in its descriptors.
        ::close_range(3, ~0u, 0);
        // Port 0 lets the system pick a free port, so the number has to be read back from the log.
        const char* argv[] = {binary.c_str(), "-listen", "127.0.0.1", "-port", "0", "-www", "off", nullptr};
        ::execv(binary.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(logFd);
    // The space after the digits matters: a line caught half-written, such as "relay on :80" of
    // ":8080 ", does not match, and the next poll reads it whole.
    static const std::regex portLine("relay on :([0-9]+) ");
    // 100 polls of 100 ms make the 10 s. A program that has already ended breaks the loop early,
    // but only after its log was searched.
    for (int i = 0; i < 100 && port_ == 0; ++i) {
        std::smatch match;
        std::string text = log();
        if (std::regex_search(text, match, portLine)) port_ = std::stoi(match[1]);
        else if (ended()) break;
        else std::this_thread::sleep_for(100ms);
    }
    if (port_ == 0) {
        std::string text = log();
        // The destructor does not run for a constructor that throws, so the child and the scratch
        // file are cleaned up here. The log text is taken before the file goes.
        stop();
        ::unlink(logPath_.c_str());
        throw std::runtime_error("the program printed no \"relay on :PORT\" line in 10 s:\n" + text);
    }
}

Program::~Program() {
    stop();
    if (std::getenv("SOAK_KEEP_LOG")) std::fprintf(stderr, "program log kept: %s\n", logPath_.c_str());
    else if (!logPath_.empty()) ::unlink(logPath_.c_str());
}

std::string Program::log() const { return readFile(logPath_); }

// Polls without blocking; nothing means it still runs. The first successful wait collects the
// child, and status_ then answers later calls, as a pid can be waited for once.
std::optional<std::string> Program::ended() {
    if (pid_ <= 0) return "not started";
    if (!reaped_) {
        pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        if (done == 0) return std::nullopt;
        reaped_ = true;
    }
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "exited with status " + std::to_string(WEXITSTATUS(status_));
}

void Program::stop() {
    // After the child is collected its pid may belong to another process, so no signal may be sent
    // to it. This also makes a second stop() harmless, such as the destructor's after an explicit
    // one.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    // Waits until the killed child is collected, starting again when a signal interrupts the wait.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

// Counts the entries of the child's fd directory. The descriptor used for reading it is ours and
// so is not in the count. The error_code forms end the loop instead of throwing when the process
// goes away.
int Program::fds() const {
    int count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

long Program::statusKib(const char* key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    // The colon makes the key match a whole field name. For a line like "VmRSS:   5120 kB", strtol
    // skips the blanks, stops at the unit and gives 5120; a missing file or field gives 0.
    std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return 0;
}

// ---- Waits ----

void launch(const asio::any_io_executor& executor, asio::awaitable<void> op) {
    asio::co_spawn(executor, std::move(op), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
}

asio::awaitable<void> sleepFor(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // With asTuple a cancelled wait ends the sleep early instead of throwing.
    co_await timer.async_wait(asTuple);
}

asio::awaitable<bool> bounded(asio::awaitable<void> op, Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The first to finish cancels the other, and the operator waits for both to end. So `op` may
    // refer to locals of the caller, but one that is slow to react to cancellation holds this up
    // beyond `limit`.
    auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    // True says that `op` ended first, not that what it did succeeded.
    co_return result.index() == 0;
}

// Tries the read first and suspends only to wait for readiness, so `buffer` is not in use while
// suspended. That is what lets many coroutines share one buffer. On a blocking socket read_some
// would stop the whole thread. The end of the stream comes back as an error with 0 bytes.
asio::awaitable<std::tuple<error_code, std::size_t>> readSome(tcp::socket& socket, std::span<std::uint8_t> buffer) {
    for (;;) {
        error_code ec;
        std::size_t n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        if (ec != asio::error::would_block) co_return std::tuple{ec, n};
        auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, asTuple);
        if (waitError) co_return std::tuple{waitError, std::size_t{0}};
    }
}

std::span<std::uint8_t> sharedReadBuffer() {
    // The contents last until the caller next suspends; after that another coroutine may have
    // overwritten them.
    static std::vector<std::uint8_t> buffer(maxMessage);
    return buffer;
}

void resetNow(tcp::socket& socket) {
    error_code ignored;
    if (!socket.is_open()) return;
    // Linger with a zero timeout makes close drop unsent data and send the reset.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

std::size_t randomSize(std::mt19937_64& random, std::size_t limit) {
    // The exponent is uniform, so each doubling of size is about equally likely: with a limit of
    // 262144, half the sizes fall below 512, its square root. `limit` must be at least 1; the
    // clamp catches rounding at the ends.
    std::uniform_real_distribution<double> exponent(0.0, std::log(double(limit)));
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::exp(exponent(random))), 1, limit);
}

// ---- Peer ----

Peer::Peer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
    // The endpoint was bound to port 0, so the real port is known only now.
    port_ = acceptor_.local_endpoint().port();
    // The loop and the identify() coroutines it starts use this object, so it must outlive them.
    launch(io.get_executor(), acceptLoop());
}

std::string Peer::expect(Handler handler) {
    // Ids count up and are not reused. The name is the id's bytes in memory order, which
    // identify() reads straight back into an integer in the same process.
    std::uint64_t id = nextId_++;
    handlers_[id] = std::move(handler);
    std::string name(8, '\0');
    std::memcpy(name.data(), &id, 8);
    return name;
}

void Peer::stop() {
    error_code ignored;
    // Ends acceptLoop() through its pending accept; connections already accepted carry on.
    acceptor_.close(ignored);
}

asio::awaitable<void> Peer::acceptLoop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asTuple);
        // The is_open check covers a stop() during the pause below, where the next accept fails
        // with a different error than an aborted one.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        if (ec) {
            // Out of descriptors, say: try again shortly.
            co_await sleepFor(10ms);
            continue;
        }
        // Identified in a coroutine of its own, so a connection that sends nothing does not hold
        // up the next accept.
        launch(acceptor_.get_executor(), identify(std::move(socket)));
    }
}

asio::awaitable<void> Peer::identify(tcp::socket socket) {
    std::uint64_t id = 0;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&id, 8), asTuple);
    // Fewer than 8 bytes before the end is an error, and counts as a stray like an unknown id.
    auto found = ec ? handlers_.end() : handlers_.find(id);
    if (found == handlers_.end()) {
        ++strays_;
        co_await sinkUntilEnd(std::move(socket));
        co_return;
    }
    // Taken out of the map before the call, so a name works for one connection and a second one
    // using it is a stray. The handler may also call expect() itself.
    auto handler = std::move(found->second);
    handlers_.erase(found);
    error_code ignored;
    socket.non_blocking(true, ignored);
    handler(std::move(socket));
}

asio::awaitable<void> echoUntilEnd(tcp::socket socket) {
    // Its own buffer, not the shared one: the bytes must survive the suspension in async_write.
    std::vector<std::uint8_t> buffer(64 * 1024);
    error_code ignored;
    socket.non_blocking(true, ignored);
    for (;;) {
        auto [ec, n] = co_await readSome(socket, buffer);
        if (ec || n == 0) break;
        auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asTuple);
        if (writeError) break;
    }
    socket.close(ignored);
}

asio::awaitable<void> sinkUntilEnd(tcp::socket socket) {
    error_code ignored;
    socket.non_blocking(true, ignored);
    for (;;) {
        auto [ec, n] = co_await readSome(socket, sharedReadBuffer());
        if (ec || n == 0) break;
    }
    socket.close(ignored);
}

// ---- WsClient ----

asio::awaitable<std::string> WsClient::open(int port, int destPort) {
    tcp::endpoint program(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    auto [connectError] = co_await socket.async_connect(program, asTuple);
    if (connectError) co_return "connect: " + connectError.message();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string request = bench::upgradeRequest(port, destPort);
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(request), asTuple);
    if (writeError) co_return "upgrade request: " + writeError.message();
    std::string reply;
    auto [readError, headSize] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n", asTuple);
    if (readError) co_return "upgrade reply: " + readError.message();
    if (reply.rfind("HTTP/1.1 101", 0) != 0 || reply.find(bench::expectedAccept) == std::string::npos)
        co_return "upgrade refused: " + reply.substr(0, reply.find("\r\n"));
    // The read may go past the blank line. headSize counts up to and including it, so the rest is
    // the start of the frame stream, and losing it would put the frame reader out of step.
    early = reply.substr(headSize);
    socket.non_blocking(true, ignored);
    co_return std::string{};
}

asio::awaitable<error_code> WsClient::sendPattern(std::uint64_t offset, std::uint64_t seed, std::size_t size) {
    std::uint8_t head[14];
    const std::uint8_t* payload = pattern().at(offset, seed, true);
    // The payload is sent straight from the masked pattern without a copy. The mask key has 4
    // bytes, so the start's index modulo 4 tells which key byte belongs to the first payload byte:
    // index 6 gives 2. The head is made with the same shift, or the receiver would unmask to other
    // bytes.
    std::size_t keyShift = static_cast<std::size_t>(payload - pattern().masked.data()) & 3;
    std::size_t headSize = bench::clientFrameHead(size, head, keyShift);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head, headSize), asio::buffer(payload, size)};
    auto [ec, n] = co_await asio::async_write(socket, buffers, asTuple);
    co_return ec;
}

asio::awaitable<error_code> WsClient::sendBytes(std::string_view bytes) {
    // 14 bytes is the longest client frame head: 2, plus 8 of extended length, plus 4 of mask key.
    // It is then cut to the real size, 6 for a 4-byte message.
    std::string frame(14, '\0');
    std::size_t headSize = bench::clientFrameHead(bytes.size(), reinterpret_cast<std::uint8_t*>(frame.data()));
    frame.resize(headSize);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        frame += static_cast<char>(static_cast<std::uint8_t>(bytes[i]) ^ bench::maskKey[i & 3]);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), asTuple);
    co_return ec;
}

// The view is not copied, so its bytes must stay in place until the write is done, and the frames
// must already be masked.
asio::awaitable<error_code> WsClient::sendRaw(std::string_view frames) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frames.data(), frames.size()), asTuple);
    co_return ec;
}

asio::awaitable<bool> WsClient::receiveExactly(std::string_view expected) {
    std::size_t got = 0;
    // Compares each piece of payload at its place in `expected`, so it does not matter how the
    // bytes were split. Payload beyond the end fails too, even when it merely arrived in the same
    // read.
    auto check = [&](const std::uint8_t* data, std::size_t n) {
        if (got + n > expected.size() || std::memcmp(data, expected.data() + got, n) != 0) return false;
        got += n;
        return true;
    };
    // These bytes precede anything still in the socket, so they go to the frame reader first.
    if (!early.empty()) {
        std::string bytes = std::move(early);
        early.clear();
        if (frames.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), check) !=
            FrameReader::Status::more)
            co_return false;
    }
    // Each read brings at least one byte.
    for (std::size_t i = 0; i <= expected.size() && got < expected.size(); ++i) {
        auto buffer = sharedReadBuffer();
        auto [ec, n] = co_await readSome(socket, buffer);
        if (ec || n == 0) co_return false;
        if (frames.feed(buffer.data(), n, check) != FrameReader::Status::more) co_return false;
    }
    co_return got == expected.size();
}

asio::awaitable<std::string> openBridge(WsClient& client, int port, Peer& peer, const Peer::Handler& handler,
                                        Clock::duration limit) {
    // Shared, not a local: the handler stays registered when this function gives up, and may still
    // be called after its frame is gone.
    auto reached = std::make_shared<bool>(false);
    std::string name = peer.expect([reached, handler](tcp::socket socket) {
        *reached = true;
        handler(std::move(socket));
    });
    // `limit` applies here and again to the wait for the peer, so the whole call can take about
    // twice as long.
    auto opened = co_await bounded(client.open(port, peer.port()), limit);
    if (!opened) co_return "no upgrade reply within the limit";
    if (!opened->empty()) co_return *opened;
    auto sent = co_await client.sendBytes(name);
    if (sent) co_return "first message: " + sent.message();
    auto start = Clock::now();
    while (!*reached && Clock::now() - start < limit) co_await sleepFor(2ms);
    // Once *reached is seen set, `handler` has already been called with the destination's socket.
    if (!*reached) co_return "the destination was not reached within the limit";
    co_return std::string{};
}

// ---- Other doors ----

asio::awaitable<std::optional<tcp::socket>> connectTo(int port, Clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    // Captures by reference, which holds because bounded() does not return before the attempt has
    // ended.
    auto attempt = [&]() -> asio::awaitable<std::optional<tcp::socket>> {
        tcp::socket socket(executor);
        tcp::endpoint program(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        auto [ec] = co_await socket.async_connect(program, asTuple);
        if (ec) co_return std::nullopt;
        co_return std::optional<tcp::socket>(std::move(socket));
    };
    // Two optionals, one in the other: the outer is empty on a timeout, the inner on a failed
    // connect. The caller gets the same empty result for both.
    auto result = co_await bounded(attempt(), limit);
    if (!result) co_return std::nullopt;
    co_return std::move(*result);
}

asio::awaitable<bool> pingOnce(int port, Clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    auto exchange = [&]() -> asio::awaitable<bool> {
        tcp::socket socket(executor);
        tcp::endpoint program(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        auto [ec] = co_await socket.async_connect(program, asTuple);
        if (ec) co_return false;
        std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(request), asTuple);
        if (writeError) co_return false;
        std::string reply;
        // The request asks for the connection to be closed, so the end of the stream marks the end
        // of the reply. That arrives as an error, hence the result is not looked at and the text
        // decides.
        co_await asio::async_read(socket, asio::dynamic_buffer(reply, 64 * 1024), asTuple);  // to the end
        co_return reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find("pong") != std::string::npos;
    };
    auto answered = co_await bounded(exchange(), limit);
    co_return answered && *answered;
}

asio::awaitable<bool> pingWithin(int port, Clock::duration limit) {
    auto end = Clock::now() + limit;
    for (int i = 0; i < 10000; ++i) {
        auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) break;
        // One attempt gets at most 2 s, so a single hanging connection does not use up the whole
        // limit: within 10 s there is time for several more.
        if (co_await pingOnce(port, std::min<Clock::duration>(left, 2s))) co_return true;
        co_await sleepFor(100ms);
    }
    co_return false;
}

// ---- Figures ----

asio::awaitable<int> warmUp(Program& program, Peer& peer, Report& report) {
    // A close frame (opcode 8) with status 1000, 0x03e8, a normal closure.
    static const std::string closing = bench::clientControlFrame(8, std::string("\x03\xe8", 2));
    auto executor = co_await asio::this_coro::executor;
    // hardware_concurrency may return 0 when it is unknown, hence the 1. With 8 cores this makes
    // 16 rounds.
    unsigned rounds = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < rounds; ++i) {
        if (!co_await pingOnce(program.port(), 10s)) report.fail("warm-up", "/ping did not answer");
        WsClient client(static_cast<asio::io_context&>(executor.context()));
        // A handler is a plain function called from identify() and cannot wait, so it starts the
        // echo as a coroutine of its own.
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
        co_await client.sendRaw(closing);
        error_code ignored;
        client.socket.close(ignored);
    }
    // Connections take a moment to close; then the count holds still.
    int last = -1;
    // Two equal readings 200 ms apart end the wait; -1 cannot equal a first count. After 50
    // readings, about 10 s, the last one is returned even if it still moves.
    for (int i = 0; i < 50; ++i) {
        co_await sleepFor(200ms);
        int now = program.fds();
        if (now == last) break;
        last = now;
    }
    co_return last;
}

asio::awaitable<int> expectIdleDescriptors(Program& program, int idle, std::string_view after, Report& report,
                                           Clock::duration limit) {
    auto end = Clock::now() + limit;
    int now = program.fds();
    // Waits for the exact number, so a count below idle is also waited on and reported.
    while (now != idle && Clock::now() < end) {
        co_await sleepFor(100ms);
        now = program.fds();
    }
    if (now != idle)
        report.fail("descriptors not back to idle",
                    std::string(after) + ": " + std::to_string(now) + " open, idle was " + std::to_string(idle));
    co_return now;
}

asio::awaitable<long> settledRss(Program& program) {
    long last = program.rssKib();
    for (int i = 0; i < 16; ++i) {
        co_await sleepFor(300ms);
        long now = program.rssKib();
        // The 64 KiB floor keeps small processes from failing on noise: at 5000 KiB one percent
        // would be 50, so 64 applies, while at 20000 it is 200. If no two readings agree, the last
        // is returned.
        if (std::labs(now - last) <= std::max(64L, last / 100)) co_return now;
        last = now;
    }
    co_return last;
}

asio::awaitable<bool> expectAlive(Program& program, std::string_view when, Report& report) {
    // Checked before the ping, so that a crash is reported with its signal or status and not as 10
    // s of silence.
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

// One decimal: 1572864 bytes give "1.5 MiB". The largest 64-bit count still fits in the 32
// characters.
std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    return text;
}

} // namespace skarnveld::soak
