// TCP echo server for the bridge benchmark: the destination of every bridge
// and the baseline the client talks to directly. One io_context per core,
// connections spread round-robin, 256 KiB read buffers (allocated, touched
// only as far as bytes arrive), every read written back whole.
//
//   echo_server [THREADS] [forward PORT]
//
// With "forward PORT" it is instead the plainest possible relay: each
// connection is joined to a new connection to 127.0.0.1:PORT and every read
// (at most 64 KiB, one buffer per direction) is written to the other side
// before the next read. It shows what any relay process in the middle
// costs on this machine, framing aside.
//
// Listens on a free port of 127.0.0.1 and prints "port N" once ready.

#include "net/as_tuple.hpp"
#include "support/descriptors.hpp"
#include "support/echo.hpp"
#include "support/spawn_rethrowing.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

using skarnveld::asTuple;
using skarnveld::testing::spawnRethrowing;

namespace {
constexpr std::size_t bufferSize = 256 * 1024;
constexpr std::size_t forwardBufferSize = 64 * 1024;

// One direction of a forwarded connection; ends both sockets when it ends.
asio::awaitable<void> pump(std::shared_ptr<std::pair<tcp::socket, tcp::socket>> pair, bool forward) {
    auto& from = forward ? pair->first : pair->second;
    auto& to = forward ? pair->second : pair->first;
    co_await skarnveld::testing::copyUntilDone(from, to, forwardBufferSize);
    boost::system::error_code ignored;
    pair->first.close(ignored);
    pair->second.close(ignored);
}

asio::awaitable<void> forwardTo(tcp::socket socket, unsigned short port) {
    tcp::socket onward(socket.get_executor());
    auto [ec] = co_await onward.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asTuple);
    if (ec) co_return;
    onward.set_option(tcp::no_delay(true), ec);
    auto pair = std::make_shared<std::pair<tcp::socket, tcp::socket>>(std::move(socket), std::move(onward));
    spawnRethrowing(pair->first.get_executor(), pump(pair, false));
    co_await pump(pair, true);
}

// A worker's loop; a connection's coroutine that failed ends the whole
// server, loudly: a benchmark against a half-broken echo means nothing.
void runWorker(asio::io_context& worker) {
    try {
        worker.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "echo_server: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    skarnveld::testing::raiseFileLimit();
    unsigned threads = argc > 1 ? static_cast<unsigned>(std::stoi(argv[1])) : std::thread::hardware_concurrency();
    threads = std::max(1u, threads);
    unsigned short forwardPort = 0;
    if (argc > 3 && std::string(argv[2]) == "forward") forwardPort = static_cast<unsigned short>(std::stoi(argv[3]));

    std::vector<std::unique_ptr<asio::io_context>> workers;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (unsigned i = 0; i < threads; ++i) {
        workers.push_back(std::make_unique<asio::io_context>(1));
        guards.push_back(asio::make_work_guard(*workers.back()));
    }
    std::vector<std::thread> running;
    for (auto& worker : workers) running.emplace_back([&worker] { runWorker(*worker); });

    asio::io_context acceptContext(1);
    tcp::acceptor acceptor(acceptContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::printf("port %u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);

    std::size_t next = 0;
    // Ends when the benchmark kills the process.
    for (;;) {
        auto& worker = *workers[next++ % workers.size()];
        boost::system::error_code ec;
        tcp::socket socket(worker);
        acceptor.accept(socket, ec);
        if (ec) {
            std::fprintf(stderr, "echo_server: accept: %s\n", ec.message().c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        if (forwardPort)
            spawnRethrowing(worker, forwardTo(std::move(socket), forwardPort));
        else
            spawnRethrowing(worker, skarnveld::testing::echoUntilEnd(std::move(socket), bufferSize));
    }
}
