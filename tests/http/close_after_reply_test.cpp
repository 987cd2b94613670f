#include "http/close_after_reply.hpp"

#include "support/loopback_pair.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <thread>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The drain's time limit and the read that ends the drain fall due in the
// same turn of the event loop: the closing coroutine then returns and frees
// its socket while the loop still holds the time limit's completion. Nothing
// of that completion may touch the freed socket (the sanitizer builds see it).
TEST(CloseAfterReply, DeadlineAndLastReadDueTogether) {
    for (int round = 0; round < 50; ++round) {
        asio::io_context context;
        auto [server, peer] = testing::loopbackPair(context);
        bool closed = false;
        asio::co_spawn(
            context,
            [](tcp::socket socket, bool& closed) -> asio::awaitable<void> {
                // A reply the peer does not read yet: the send queue stays
                // full, so the drain waits for the peer instead of ending as
                // soon as the peer has everything.
                socket.non_blocking(true);
                std::string reply(64 * 1024, 'r');
                for (int i = 0; i < 4096; ++i) {
                    boost::system::error_code ec;
                    socket.write_some(asio::buffer(reply), ec);
                    if (ec) break;
                }
                co_await closeAfterReply(socket, 50ms);
                closed = true;
            }(std::move(server), closed),
            asio::detached);
        context.poll();  // the drain's read is now waiting
        ASSERT_FALSE(closed);
        boost::system::error_code ec;
        peer.shutdown(tcp::socket::shutdown_send, ec);
        std::this_thread::sleep_for(60ms);  // past the time limit before the loop looks again
        context.run_for(5s);
        ASSERT_TRUE(closed) << "round " << round;
    }
}

TEST(CloseAfterReply, PeerReceivesEverythingAndTheEndAfterUnreadBytes) {
    asio::io_context context;
    auto [server, peer] = testing::loopbackPair(context);
    std::string reply(100'000, 'r');
    asio::co_spawn(
        context,
        [](tcp::socket socket, const std::string& reply) -> asio::awaitable<void> {
            co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
            co_await closeAfterReply(socket);
        }(std::move(server), reply),
        asio::detached);
    // The peer sends bytes nobody reads before it reads the reply: without
    // the drain, the close would reset the connection and lose the reply.
    std::string unread(200'000, 'u');
    asio::write(peer, asio::buffer(unread));
    std::thread loop([&] { context.run_for(10s); });
    std::string received;
    boost::system::error_code ec;
    asio::read(peer, asio::dynamic_buffer(received), ec);
    peer.close();
    loop.join();
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(received, reply);
}

TEST(CloseAfterReply, GivesUpOnAPeerThatKeepsSending) {
    asio::io_context context;
    auto [server, peer] = testing::loopbackPair(context);
    bool closed = false;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        context,
        [](tcp::socket socket, bool& closed) -> asio::awaitable<void> {
            co_await closeAfterReply(socket, 50ms);
            closed = true;
        }(std::move(server), closed),
        asio::detached);
    std::thread loop([&] { context.run_for(10s); });
    // The peer sends a little now and then and never ends.
    std::string chunk(100, 'x');
    boost::system::error_code ec;
    for (int i = 0; i < 100 && !ec; ++i) {
        asio::write(peer, asio::buffer(chunk), ec);
        std::this_thread::sleep_for(5ms);
    }
    loop.join();
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

} // namespace
} // namespace skarnveld
