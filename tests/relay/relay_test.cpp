// The relay in-process, over loopback pairs: how a bridge ends.

#include "relay/relay.hpp"

#include "support/test_bytes.hpp"
#include "support/ws_frames.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Two connected loopback sockets on `context`.
std::pair<tcp::socket, tcp::socket> loopbackPair(asio::io_context& context) {
    tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    tcp::socket outer(context), inner(context);
    outer.connect(acceptor.local_endpoint());
    acceptor.accept(inner);
    return {std::move(outer), std::move(inner)};
}

// Everything `socket` receives until its peer ends, read on the caller's
// thread with a bound; nothing when the end does not come in time.
std::optional<std::string> readUntilEnd(tcp::socket& socket, std::chrono::milliseconds limit) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + limit;
    socket.non_blocking(true);
    while (std::chrono::steady_clock::now() < deadline) {
        char buffer[4096];
        boost::system::error_code ec;
        std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        if (ec) return received;  // the end, orderly or reset
        received.append(buffer, n);
    }
    return std::nullopt;
}

// The browser→server pump throws while it holds a message: both connections
// are closed at once, although the server→browser pump is idle and would
// otherwise wait on the destination for ever.
TEST(Relay, AnExceptionInTheBrowserToServerPumpClosesBothConnections) {
    asio::io_context context;
    auto [browser, browserSide] = loopbackPair(context);
    auto [destination, destinationSide] = loopbackPair(context);
    auto ws = std::make_unique<WsConn>(std::move(browserSide), std::string_view(), std::nullopt, 65536);

    RelayFaults faults;
    faults.beforeDestinationWrite = [] { throw std::runtime_error("injected fault"); };
    bool relayReturned = false;
    asio::co_spawn(
        context,
        [](std::unique_ptr<WsConn> ws, tcp::socket tcp, const RelayFaults& faults, bool& returned) -> asio::awaitable<void> {
            co_await relay(std::move(ws), std::move(tcp), &faults);
            returned = true;
        }(std::move(ws), std::move(destination), faults, relayReturned),
        testing::failOnException);
    std::thread loop([&] { context.run_for(10s); });

    asio::write(browser, asio::buffer(testing::clientFrame(2, "hello")));
    auto browserGot = readUntilEnd(browser, 5s);
    auto destinationGot = readUntilEnd(destinationSide, 5s);
    loop.join();

    ASSERT_TRUE(browserGot) << "the browser's connection stayed open";
    EXPECT_EQ(*browserGot, "");  // no close frame, nothing else
    ASSERT_TRUE(destinationGot) << "the destination's connection stayed open";
    EXPECT_EQ(*destinationGot, "");  // the message that met the fault is not delivered
    EXPECT_TRUE(relayReturned);
}

} // namespace
} // namespace skarnveld
