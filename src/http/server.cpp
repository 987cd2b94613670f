#include "http/server.hpp"

#include "base/log.hpp"
#include "http/connection.hpp"
#include "http/socket_state_stock.hpp"
#include "listener/open_listener.hpp"
#include "memory/open_connections.hpp"
#include "net/spawn.hpp"
#include "platform/descriptor_count.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/socket_tuning.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <limits>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <stdexcept>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;

struct Server::Worker {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
    SocketStateStock socketStates{context};
    WorkerHeads* heads = nullptr;
    WorkerReplies* replies = nullptr;
    WorkerIdle* idle = nullptr;
};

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

} // namespace

std::size_t defaultWorkerCount() { return std::max(1u, std::thread::hardware_concurrency()); }

Server::Server(Handler handler, std::size_t workerCount, std::size_t headBudget, std::size_t replyBudget)
    : handler_(std::move(handler)) {
    workerCount = std::max<std::size_t>(workerCount, 1);
    std::vector<asio::any_io_executor> executors;
    for (std::size_t i = 0; i < workerCount; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        executors.push_back(workers_.back()->context.get_executor());
    }
    headBudget_ = std::make_unique<HeadBudget>(headBudget, executors);
    replyBudget_ = std::make_unique<ReplyBudget>(replyBudget, executors);
    // The limit as it is at start: the program never changes it. Without
    // one, the reserve is what a failed accept sheds.
    auto limit = descriptorLimit();
    std::size_t reserve = descriptorReserveFor(limit.value_or(std::numeric_limits<std::size_t>::max()), workerCount);
    descriptorReserve_ =
        std::make_unique<DescriptorReserve>(limit, reserve, executors, [] { return descriptorsCounted(); });
    for (std::size_t i = 0; i < workerCount; ++i) {
        Worker& worker = *workers_[i];
        worker.heads = &headBudget_->worker(i);
        worker.replies = &replyBudget_->worker(i);
        worker.idle = &descriptorReserve_->worker(i);
        worker.thread = std::thread([context = &worker.context] {
            returnMemoryWhenIdleOn(*context);
            runContext(*context);
        });
    }
}

Server::~Server() {
    for (auto& worker : workers_) {
        worker->guard.reset();
        worker->context.stop();
    }
    for (auto& worker : workers_) worker->thread.join();
}

boost::system::error_code Server::serve(tcp::acceptor& listener, std::function<void()> onServing) {
    auto& serving = static_cast<asio::io_context&>(listener.get_executor().context());
    stopping_ = false;
    failure_ = {};
    loops_ = acceptLoops(listener, serving);
    // Listeners, their spares and the event queues are open by now, and
    // stay open while serving.
    if (auto open = descriptorsOpenNow()) descriptorReserve_->openBesidesCounted(*open);
    // Each accept loop as it starts and each worker as it runs a handler
    // counts down; the last posts `onServing` here.
    std::function<void()> arrived;
    if (onServing) {
        auto left = std::make_shared<std::atomic<std::size_t>>(loops_.size() + workers_.size());
        arrived = [left, &serving, onServing] {
            if (left->fetch_sub(1, std::memory_order_acq_rel) == 1) asio::post(serving, onServing);
        };
    }
    for (auto& loop : loops_) {
        // The first lasting failure of any loop ends serving.
        loop.run(asio::bind_executor(serving, [this](std::exception_ptr escaped, boost::system::error_code ec) {
            if (escaped) LogEscapedException{"http"}(escaped);
            if (stopping_) return;
            if (!escaped) failure_ = ec;
            stop();
        }), arrived);
    }
    if (arrived)
        for (auto& worker : workers_) asio::post(worker->context, arrived);
    // Each loop's end is work of this context until its handler has run.
    serving.restart();
    runContext(serving);
    loops_.clear();
    return failure_;
}

void Server::stop() {
    stopping_ = true;
    for (auto& loop : loops_) loop.stop();
}

std::vector<AcceptLoop> Server::acceptLoops(tcp::acceptor& listener, asio::io_context& serving) {
    std::vector<AcceptLoop> loops;
    // Where the system spreads the connections of one port over several
    // listeners, each worker accepts on one of its own, and a connection
    // starts on the thread that accepted it: no hand-over between threads.
    auto listeners = listenersPerWorker(listener);
    auto start = [this, &serving](tcp::socket socket) { startConnection(std::move(socket), serving); };
    auto shed = [reserve = descriptorReserve_.get(), lines = std::make_shared<SpacedLines>()] {
        return AcceptLoop::Shedding{reserve->shedForNewcomer(), lines->due(SpacedLines::Clock::now())};
    };
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        Worker& worker = *workers_[i];
        auto here = [&worker]() -> asio::io_context& { return worker.context; };
        loops.emplace_back(std::move(listeners[i]), here, start, shed);
    }
    if (!loops.empty()) return loops;

    // Otherwise one listener on this thread hands the connections to the
    // workers in turn. The connection's coroutine is made on its worker, so
    // that this thread's heap holds nothing that lives as long as a connection.
    loops.emplace_back(
        std::move(listener),
        [this, next = std::size_t{0}]() mutable -> asio::io_context& {
            auto& worker = *workers_[next];
            next = (next + 1) % workers_.size();
            return worker.context;
        },
        [start](tcp::socket socket) {
            auto home = socket.get_executor();
            asio::post(home, [start, socket = std::move(socket)]() mutable { start(std::move(socket)); });
        },
        shed);
    return loops;
}

// Runs on the connection's worker.
void Server::startConnection(tcp::socket socket, asio::io_context& serving) {
    auto executor = socket.get_executor();
    Worker& worker = workerRunning(executor.context());
    spawn(executor, serveConnection(std::move(socket), handler_, *worker.heads, *worker.replies, *worker.idle),
          "http");
    worker.socketStates.connectionStarted(serving, *descriptorReserve_);
}

Server::Worker& Server::workerRunning(asio::execution_context& context) {
    auto found = std::find_if(workers_.begin(), workers_.end(),
                              [&](const auto& worker) { return &worker->context == &context; });
    // Every accept places its socket on a worker's context.
    if (found == workers_.end()) throw std::logic_error("a connection on no worker's context");
    return **found;
}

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

} // namespace skarnveld
