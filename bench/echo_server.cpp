// TCP echo server for the bridge benchmark: the destination of every bridge
// and the baseline the client talks to directly. One io_context per core,
// connections spread round-robin, 256 KiB read buffers (allocated, touched
// only as far as bytes arrive), every read written back whole.
//
//   echo_server [THREADS]
//
// Listens on a free port of 127.0.0.1 and prints "port N" once ready.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t bufferSize = 256 * 1024;

asio::awaitable<void> echo(tcp::socket socket) {
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    for (;;) {
        auto [readError, n] = co_await socket.async_read_some(asio::buffer(buffer.get(), bufferSize), asTuple);
        if (n > 0) {
            auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(buffer.get(), n), asTuple);
            if (writeError) break;
        }
        if (readError) break;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

} // namespace

int main(int argc, char** argv) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    unsigned threads = argc > 1 ? static_cast<unsigned>(std::stoi(argv[1])) : std::thread::hardware_concurrency();
    threads = std::max(1u, threads);

    std::vector<std::unique_ptr<asio::io_context>> workers;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (unsigned i = 0; i < threads; ++i) {
        workers.push_back(std::make_unique<asio::io_context>(1));
        guards.push_back(asio::make_work_guard(*workers.back()));
    }
    std::vector<std::thread> running;
    for (auto& worker : workers) running.emplace_back([&worker] { worker->run(); });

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
        asio::co_spawn(worker, echo(std::move(socket)), asio::detached);
    }
}
