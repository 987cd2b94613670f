#pragma once
// The HTTP server on a loopback port inside the test process, accepting on
// its own thread, with two workers unless told otherwise.

#include "http/server.hpp"
#include "listener/listen_free.hpp"
#include "platform/process.hpp"

#include <boost/asio/post.hpp>
#include <functional>
#include <thread>

namespace skarnveld::testing {

class LiveServer {
public:
    explicit LiveServer(Handler handler, std::size_t workers = 2) : server_(std::move(handler), workers) {
        ignoreBrokenPipeSignal();  // as the program's start-up does
        thread_ = std::thread([this] { result_ = server_.serve(acceptor_); });
    }
    // With `workers` workers whose unfinished heads share `headBudget` bytes
    // and whose replies share `replyBudget`.
    LiveServer(Handler handler, std::size_t workers, std::size_t headBudget,
               std::size_t replyBudget = replyBudgetBytes)
        : server_(std::move(handler), workers, headBudget, replyBudget) {
        ignoreBrokenPipeSignal();
        thread_ = std::thread([this] { result_ = server_.serve(acceptor_); });
    }
    // With the handler made by `makeHandler` once the port is known, before
    // serving starts: for a handler that must know its own listener.
    LiveServer(const std::function<Handler(int port)>& makeHandler, std::size_t workers, std::size_t headBudget)
        : server_(makeHandler(port_), workers, headBudget) {
        ignoreBrokenPipeSignal();
        thread_ = std::thread([this] { result_ = server_.serve(acceptor_); });
    }
    ~LiveServer() {
        boost::asio::post(acceptContext_, [this] { server_.stop(); });
        thread_.join();
    }
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    int port() const { return port_; }
    const Server& server() const { return server_; }

private:
    boost::asio::io_context acceptContext_{1};
    // Made as the program makes its listener, so that the workers accept
    // as they do there.
    boost::asio::ip::tcp::acceptor acceptor_{*listenTcp(acceptContext_, "127.0.0.1:0").listener};
    int port_ = acceptor_.local_endpoint().port();
    Server server_;
    boost::system::error_code result_;
    std::thread thread_;
};

} // namespace skarnveld::testing
