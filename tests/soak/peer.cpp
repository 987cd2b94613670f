#include "peer.hpp"

#include "soak_kit.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <vector>

namespace skarnveld::soak {

Peer::Peer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    launch(io.get_executor(), acceptLoop());
}

std::string Peer::expect(Handler handler) {
    std::uint64_t id = nextId_++;
    handlers_[id] = std::move(handler);
    std::string name(8, '\0');
    std::memcpy(name.data(), &id, 8);
    return name;
}

void Peer::stop() {
    error_code ignored;
    acceptor_.close(ignored);
}

asio::awaitable<void> Peer::acceptLoop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asTuple);
        // The is_open() test covers a stop() during the retry sleep: the next accept then fails
        // with a different error, and the loop would otherwise retry forever.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        if (ec) {
            // Out of descriptors, say: try again shortly.
            co_await sleepFor(10ms);
            continue;
        }
        launch(acceptor_.get_executor(), identify(std::move(socket)));
    }
}

asio::awaitable<void> Peer::identify(tcp::socket socket) {
    std::uint64_t id = 0;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&id, 8), asTuple);
    // A connection that ends before 8 bytes is treated like an unknown name.
    auto found = ec ? handlers_.end() : handlers_.find(id);
    if (found == handlers_.end()) {
        ++strays_;
        co_await sinkUntilEnd(std::move(socket));
        co_return;
    }
    // Removed before the call, so a name works once; a second connection using it becomes a stray.
    auto handler = std::move(found->second);
    handlers_.erase(found);
    error_code ignored;
    socket.non_blocking(true, ignored);
    handler(std::move(socket));
}

asio::awaitable<void> sinkUntilEnd(tcp::socket socket) {
    error_code ignored;
    socket.non_blocking(true, ignored);
    for (;;) {
        // The shared buffer will do here, since the bytes are discarded.
        auto [ec, n] = co_await readSome(socket, sharedReadBuffer());
        if (ec || n == 0) break;
    }
    socket.close(ignored);
}

} // namespace skarnveld::soak
