#pragma once
// The HTTP server: an accept loop on the calling thread, connections spread
// over worker threads, each worker with its own io_context.

#include "http/handler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace skarnveld {

// Accept failures that pass by themselves (descriptor or memory exhaustion,
// a connection gone before it was taken): retried after a pause.
bool isTemporaryAcceptError(const boost::system::error_code& ec);

// The pause after a temporary accept failure: 5 ms, doubling, at most 1 s.
// `previous` is zero after a successful accept.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

class Server {
public:
    // Starts `workerCount` worker threads (at least one).
    Server(Handler handler, std::size_t workerCount);
    ~Server();  // stops the workers and waits for them
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts on `listener` (whose io_context the caller runs through this
    // call) until accepting fails in a way that is not temporary, and returns
    // that failure. Each connection lives on one worker for its whole life.
    // Where the listener was made with listenTcp and the system allows it,
    // each worker accepts on a listener of its own bound to the same port,
    // the first one taking `listener` over (it is closed here afterwards).
    boost::system::error_code serve(boost::asio::ip::tcp::acceptor& listener);

    // Ends serve() with no failure: its listeners are closed and it returns
    // once their accept loops have ended. Call it on the thread that runs
    // serve(), for instance posted to the listener's io_context.
    void stop();

private:
    struct Worker;
    std::vector<boost::asio::ip::tcp::acceptor> listenersPerWorker(boost::asio::ip::tcp::acceptor& listener);

    Handler handler_;
    bool stopping_ = false;
    std::function<void()> closeListeners_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

// One worker per core, at least one.
std::size_t defaultWorkerCount();

} // namespace skarnveld
