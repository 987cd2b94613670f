#include "http/server.hpp"

#include "http/connection.hpp"
#include "log.hpp"
#include "open_connections.hpp"
#include "net/tune_connection.hpp"
#include "platform/socket_tuning.hpp"
#include "net/spawn.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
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
    // Sockets the worker may have open now (two per connection: a bridge
    // holds two), published for the thread that stocks socket states.
    std::atomic<std::size_t> socketsInUse{0};
    // How many socket states the worker has asked to be stocked; its own.
    std::size_t statesAsked = 0;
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

// The same for a worker that accepts by itself, in batches: opening sockets
// on its context here, as many at once as it should have states beyond
// those it uses, makes the library keep at least `total` states, the new
// ones made in this thread's heap.
void stockSocketStates(asio::io_context& context, std::size_t total, std::size_t inUse) {
#if defined(BOOST_ASIO_HAS_EPOLL)
    std::vector<tcp::socket> spares;
    for (std::size_t i = inUse; i < total; ++i) {
        tcp::socket spare(context);
        boost::system::error_code ec;
        spare.open(tcp::v4(), ec);
        if (ec) break;  // out of descriptors: the worker makes the rest itself
        spares.push_back(std::move(spare));
    }
#else
    (void)context, (void)total, (void)inUse;
#endif
}

// Socket states are stocked this many beyond what a worker uses at a time.
constexpr std::size_t socketStatesAhead = 64;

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

namespace {

// Accepts on `listener` until it fails in a way that is not temporary
// (closing it included), and returns that failure. `placeNext` names the
// context the next connection will live on; `start` starts it there.
template <typename PlaceNext, typename Start>
asio::awaitable<boost::system::error_code> acceptLoop(tcp::acceptor& listener, PlaceNext placeNext, Start start) {
    std::chrono::milliseconds delay{0};
    for (;;) {
        asio::io_context& home = placeNext();
        // The socket belongs to its worker's context from the start, so the
        // connection and everything it later creates run on that thread.
        auto [ec, socket] = co_await listener.async_accept(home, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!isTemporaryAcceptError(ec)) co_return ec;
            delay = nextAcceptDelay(delay);
            logLine("http: Accept error: %v; retrying in %v", {ec, delay});
            asio::steady_timer pause(listener.get_executor(), delay);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        delay = std::chrono::milliseconds(0);
        start(home, std::move(socket));
    }
}

// A listener for another worker on the port of `first`, with its settings;
// nothing when the system refuses one.
std::optional<tcp::acceptor> listenerBeside(asio::io_context& context, const tcp::acceptor& first) {
    boost::system::error_code ec;
    auto endpoint = first.local_endpoint(ec);
    if (ec) return std::nullopt;
    tcp::acceptor listener(context);
    listener.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) {
        asio::ip::v6_only v6Only;
        first.get_option(v6Only, ec);
        if (!ec) listener.set_option(v6Only, ec);
    }
    if (!ec) {
        asio::socket_base::reuse_address reuse;
        first.get_option(reuse, ec);
        if (!ec) listener.set_option(reuse, ec);
    }
    if (!ec) ec = sharePortWithWorkers(listener);
    if (!ec) tuneListener(listener);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    return listener;
}

// The one accept loop of this thread; its failure goes to `result` unless
// serving was stopped.
template <typename PlaceNext, typename Start>
asio::awaitable<void> acceptOnThisThread(tcp::acceptor& listener, PlaceNext placeNext, Start start, const bool& stopping,
                                         boost::system::error_code& result) {
    auto ec = co_await acceptLoop(listener, std::move(placeNext), std::move(start));
    if (!stopping) result = ec;
}

// A worker's own accept loop; `ended` gets its result on `serving`'s thread.
template <typename Start, typename Ended>
asio::awaitable<void> acceptOnWorker(tcp::acceptor& listener, asio::io_context& home, asio::io_context& serving,
                                     Start start, Ended ended) {
    auto ec = co_await acceptLoop(listener, [&home]() -> asio::io_context& { return home; }, start);
    asio::post(serving, [ended, ec] { ended(ec); });
}

} // namespace

std::vector<tcp::acceptor> Server::listenersPerWorker(tcp::acceptor& listener) {
    std::vector<tcp::acceptor> listeners;
    if (!listenerPerWorker()) return listeners;  // a listener not made to share its port fails below too
    for (std::size_t i = 1; i < workers_.size(); ++i) {
        auto beside = listenerBeside(workers_[i]->context, listener);
        if (!beside) return {};
        listeners.push_back(std::move(*beside));
    }
    // The first worker takes the given socket over, so that no connection
    // already waiting on it is lost.
    auto protocol = listener.local_endpoint().protocol();
    boost::system::error_code ec;
    auto native = listener.release(ec);
    if (ec) return {};
    listeners.emplace(listeners.begin(), workers_[0]->context, protocol, native);
    return listeners;
}

boost::system::error_code Server::serve(tcp::acceptor& listener) {
    auto& context = static_cast<asio::io_context&>(listener.get_executor().context());
    boost::system::error_code result;
    stopping_ = false;

    // Where the system spreads the connections of one port over several
    // listeners, each worker accepts on one of its own, and a connection
    // starts on the thread that accepted it: no hand-over between threads.
    auto listeners = listenersPerWorker(listener);
    if (listeners.empty()) {
        // One listener on this thread; connections go to the workers in turn.
        auto placeNext = [this, next = std::size_t{0}]() mutable -> asio::io_context& {
            auto& worker = *workers_[next];
            next = (next + 1) % workers_.size();
            return worker.context;
        };
        // The connection's coroutine is made on its worker, so that this
        // thread's heap holds nothing that lives as long as a connection.
        auto postThere = [this](asio::io_context& home, tcp::socket socket) {
            asio::post(home, [this, socket = std::move(socket)]() mutable {
                auto executor = socket.get_executor();
                spawn(executor, serveConnection(std::move(socket), handler_), "http");
            });
            stockSocketState(home);
        };
        closeListeners_ = [&listener] {
            boost::system::error_code ignored;
            listener.close(ignored);
        };
        // Everything the coroutine uses is a parameter: a capturing lambda,
        // like the locals of this block, would be gone before it ends.
        spawn(context.get_executor(), acceptOnThisThread(listener, placeNext, postThere, stopping_, result), "http");
    } else {
        // This thread has nothing to do but wait until every accept loop
        // has ended and every close sent to a worker has been done, since
        // both use `listeners`.
        auto running = std::make_shared<std::size_t>(listeners.size());
        auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
            context.get_executor());
        auto oneLess = [running, guard] {
            if (--*running == 0) guard->reset();
        };
        // Runs on this thread; the listeners are closed on their own threads,
        // and each close is counted until it has been done there.
        closeListeners_ = [&, running, oneLess] {
            if (*running == 0) return;  // every loop has ended and every close is done
            for (std::size_t i = 0; i < listeners.size(); ++i) {
                ++*running;
                asio::post(workers_[i]->context, [&own = listeners[i], &context, oneLess] {
                    boost::system::error_code ignored;
                    own.close(ignored);
                    asio::post(context, oneLess);
                });
            }
        };
        auto ended = [&, oneLess](boost::system::error_code ec) {
            // The first lasting failure of any listener ends serving.
            if (!stopping_ && !result) {
                result = ec;
                stop();
            }
            oneLess();
        };
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            auto& home = workers_[i]->context;
            auto startHere = [this, &worker = *workers_[i], &context](asio::io_context&, tcp::socket socket) {
                auto executor = socket.get_executor();
                spawn(executor, serveConnection(std::move(socket), handler_), "http");
                // Runs on the worker. When it may soon use more sockets
                // than it has states for, this thread stocks a batch.
                std::size_t inUse = 2 * openConnectionsHere();
                worker.socketsInUse.store(inUse, std::memory_order_relaxed);
                if (inUse + 2 > worker.statesAsked) {
                    worker.statesAsked = inUse + socketStatesAhead;
                    asio::post(context, [&worker, total = worker.statesAsked] {
                        stockSocketStates(worker.context, total,
                                          worker.socketsInUse.load(std::memory_order_relaxed));
                    });
                }
            };
            // Everything the coroutine uses is a parameter: a capturing
            // lambda would be gone before the coroutine ends.
            spawn(home.get_executor(), acceptOnWorker(listeners[i], home, context, startHere, ended), "http");
        }
    }
    context.restart();
    runContext(context);
    closeListeners_ = nullptr;
    return result;
}

void Server::stop() {
    stopping_ = true;
    if (closeListeners_) closeListeners_();
}

} // namespace skarnveld
