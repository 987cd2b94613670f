#pragma once
// The HTTP server: worker threads, each with its own io_context, and accept
// loops that place every connection on one worker for its whole life.

#include "http/accept_loop.hpp"
#include "http/descriptor_reserve.hpp"
#include "http/handler.hpp"
#include "http/head_budget.hpp"
#include "http/reply_budget.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace skarnveld {

class Server {
public:
    // Starts `workerCount` worker threads (at least one), whose unfinished
    // request heads share a budget of `headBudget` bytes, and the replies
    // they are sending one of `replyBudget`. Near the process's descriptor
    // limit, idle connections are shed (descriptor_reserve.hpp).
    Server(Handler handler, std::size_t workerCount, std::size_t headBudget = headBudgetBytes,
           std::size_t replyBudget = replyBudgetBytes);
    ~Server();  // stops the workers and waits for them
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts on `listener` (whose io_context the caller runs through this
    // call) until accepting fails in a way that is not temporary, and returns
    // that failure. Each connection lives on one worker for its whole life.
    // Where the listener was made with listenTcp and the system allows it,
    // each worker accepts on a listener of its own bound to the same port,
    // the first one taking `listener` over. Either way `listener` is taken
    // over and closed by the time serve() returns. `onServing`, if given, is
    // called once on this thread when every accept loop has started on its
    // thread and every worker has run a handler: from then on a connection
    // is taken and served.
    boost::system::error_code serve(boost::asio::ip::tcp::acceptor& listener, std::function<void()> onServing = {});

    // Ends serve() with no failure: its listeners are closed and it returns
    // once their accept loops have ended. Call it on the thread that runs
    // serve(), for instance posted to the listener's io_context.
    void stop();

    const HeadBudget& headBudget() const { return *headBudget_; }
    const ReplyBudget& replyBudget() const { return *replyBudget_; }

private:
    struct Worker;
    std::vector<AcceptLoop> acceptLoops(boost::asio::ip::tcp::acceptor& listener, boost::asio::io_context& serving);
    std::vector<boost::asio::ip::tcp::acceptor> listenersPerWorker(boost::asio::ip::tcp::acceptor& listener);
    void startConnection(boost::asio::ip::tcp::socket socket, boost::asio::io_context& serving);
    Worker& workerRunning(boost::asio::execution_context& context);

    Handler handler_;
    // Made once the workers' contexts are; gone after them, since the
    // connections ended with a context leave its bookkeeping as they go.
    std::unique_ptr<HeadBudget> headBudget_;
    std::unique_ptr<ReplyBudget> replyBudget_;
    std::unique_ptr<DescriptorReserve> descriptorReserve_;  // the same
    std::vector<std::unique_ptr<Worker>> workers_;
    // While serve() runs; touched on its thread only.
    std::vector<AcceptLoop> loops_;
    bool stopping_ = false;
    boost::system::error_code failure_;
};

// One worker per core, at least one.
std::size_t defaultWorkerCount();

} // namespace skarnveld
