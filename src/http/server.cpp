#include "http/server.hpp"

#include "http/connection.hpp"
#include "log.hpp"
#include "net/spawn.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;

struct Server::Worker {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
};

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
#ifdef _WIN32
    // An accept that completes through the completion port reports the
    // kernel's own shortages as these codes, which match none of the
    // portable conditions below (Winsock's WSAEMFILE, WSAENOBUFS,
    // WSAECONNRESET, ... and the file and memory codes do).
    if (ec.category() == boost::system::system_category()) {
        switch (ec.value()) {
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_NONPAGED_SYSTEM_RESOURCES:
        case ERROR_PAGED_SYSTEM_RESOURCES:
        case ERROR_COMMITMENT_LIMIT:
            return true;
        default:
            break;
        }
    }
#endif
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
           ec == errc::connection_aborted || ec == errc::connection_reset ||
           ec == errc::interrupted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::interrupted;
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
    using std::chrono::milliseconds;
    if (previous <= milliseconds(0)) return milliseconds(5);
    return std::min(previous * 2, milliseconds(1000));
}

namespace {

// Runs a context until it is stopped. An exception that escapes a handler
// ends only the operation that threw it; the thread goes on serving the
// other connections.
void runContext(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            LogEscapedException{"http"}(std::current_exception());
        }
    }
}

// The event library keeps the state of each closed socket for the next
// socket of the same context and never frees it; a state made on a worker
// would stay in that worker's heap between the blocks of its connections and
// keep their pages from going back to the system when they close. A socket
// opened and closed here leaves one state ready for the worker's next dial,
// so those states gather in this thread's heap, where nothing else lives long.
void stockSocketState(asio::io_context& context) {
#if defined(BOOST_ASIO_HAS_EPOLL)
    tcp::socket spare(context);
    boost::system::error_code ignored;
    spare.open(tcp::v4(), ignored);
#else
    (void)context;
#endif
}

} // namespace

std::size_t defaultWorkerCount() { return std::max(1u, std::thread::hardware_concurrency()); }

Server::Server(Handler handler, std::size_t workerCount) : handler_(std::move(handler)) {
    workerCount = std::max<std::size_t>(workerCount, 1);
    for (std::size_t i = 0; i < workerCount; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->thread = std::thread([context = &worker->context] { runContext(*context); });
        workers_.push_back(std::move(worker));
    }
}

Server::~Server() {
    for (auto& worker : workers_) {
        worker->guard.reset();
        worker->context.stop();
    }
    for (auto& worker : workers_) worker->thread.join();
}

boost::system::error_code Server::serve(tcp::acceptor& listener) {
    boost::system::error_code result;
    auto acceptLoop = [&]() -> asio::awaitable<void> {
        std::chrono::milliseconds delay{0};
        std::size_t next = 0;
        for (;;) {
            auto& worker = *workers_[next];
            next = (next + 1) % workers_.size();
            // The socket belongs to the worker's context from the start, so the
            // connection and everything it later creates run on that thread.
            auto [ec, socket] = co_await listener.async_accept(worker.context,
                                                               asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (!isTemporaryAcceptError(ec)) {
                    result = ec;
                    co_return;
                }
                delay = nextAcceptDelay(delay);
                logLine("http: Accept error: %v; retrying in %v", {ec, delay});
                asio::steady_timer pause(listener.get_executor(), delay);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            delay = std::chrono::milliseconds(0);
            // The connection's coroutine is made on its worker, so that this
            // thread's heap holds nothing that lives as long as a connection.
            asio::post(worker.context, [this, socket = std::move(socket)]() mutable {
                auto executor = socket.get_executor();
                spawn(executor, serveConnection(std::move(socket), handler_), "http");
            });
            stockSocketState(worker.context);
        }
    };
    auto& context = static_cast<asio::io_context&>(listener.get_executor().context());
    spawn(context.get_executor(), acceptLoop(), "http");
    context.restart();
    runContext(context);
    return result;
}

} // namespace skarnveld
