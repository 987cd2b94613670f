// The relay in-process, over loopback pairs: how a bridge ends.

#include "relay/relay.hpp"

#include "support/loopback_pair.hpp"
#include "support/sockets.hpp"
#include "support/test_bytes.hpp"
#include "support/ws_frames.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <atomic>
#include <stdexcept>
#include <tuple>
#include <thread>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using testing::loopbackPair;
using asio::ip::tcp;
using namespace std::chrono_literals;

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
    auto ws = WsConn::open(std::move(browserSide), std::string_view(), std::nullopt, 65536);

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

// ---------------------------------------------------------------------------
// A bridge's last bytes when one side ends while the other still sends.

// Bytes numbered by their position, so a loss or a reordering shows.
std::string tailBytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u + seed;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Writes `chunk` to `socket` over and over (blocking, with a send time-out
// so it cannot hang) until `stop` is set or a write fails. A chunk cut short
// is finished before the next one starts.
std::thread keepSending(tcp::socket& socket, std::string chunk, std::atomic<bool>& stop) {
    return std::thread([&socket, chunk = std::move(chunk), &stop] {
        const testing::NativeSocket native = socket.native_handle();
        testing::setSendTimeout(native, 200ms);
        std::size_t at = 0;
        auto until = std::chrono::steady_clock::now() + 20s;
        while (!stop && std::chrono::steady_clock::now() < until) {
            long long n = testing::sendSome(native, chunk.data() + at, chunk.size() - at);
            if (n >= 0) {
                at = (at + static_cast<std::size_t>(n)) % chunk.size();
                continue;
            }
            if (!testing::lastErrorWasWouldBlock()) return;
            std::this_thread::sleep_for(1ms);
        }
    });
}

// One bridge in-process with both peers as plain sockets.
struct BridgeUnderTest {
    BridgeUnderTest() {
        std::tie(browser, browserSide) = loopbackPair(context);
        std::tie(destinationSide, destination) = loopbackPair(context);
        auto ws = WsConn::open(std::move(browserSide), std::string_view(), std::nullopt, 65536);
        asio::co_spawn(context, relay(std::move(ws), std::move(destinationSide)), testing::failOnException);
        loop = std::thread([this] { context.run_for(30s); });
    }
    ~BridgeUnderTest() {
        boost::system::error_code ignored;
        browser.close(ignored);
        destination.close(ignored);
        if (loop.joinable()) loop.join();
    }
    asio::io_context context;
    tcp::socket browser{context}, browserSide{context}, destination{context}, destinationSide{context};
    std::thread loop;
};

// The payloads of the binary frames in `bytes`, joined; false when anything
// else (a close frame, a text frame, a cut frame) is there.
bool joinBinaryPayloads(std::string_view bytes, std::string& joined) {
    while (!bytes.empty()) {
        std::size_t used = 0;
        auto frame = testing::parseServerFrame(bytes, used);
        if (!frame || frame->opcode != 2 || !frame->fin || frame->masked) return false;
        joined += frame->payload;
        bytes.remove_prefix(used);
    }
    return true;
}

TEST(RelayEnd, ADestinationThatEndsAfterATailWhileTheBrowserKeepsSendingDeliversTheTailWhole) {
    for (unsigned trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        BridgeUnderTest bridge;
        std::atomic<bool> stop{false};
        auto browserSends = keepSending(bridge.browser, testing::clientFrame(2, std::string(1000, 'b')), stop);
        std::string tail = tailBytes(1 << 20, trial);
        std::thread destinationSends([&] {
            asio::write(bridge.destination, asio::buffer(tail));
            boost::system::error_code ignored;
            bridge.destination.shutdown(tcp::socket::shutdown_send, ignored);
            readUntilEnd(bridge.destination, 20s);  // and reads what the browser sends meanwhile
        });
        auto received = readUntilEnd(bridge.browser, 20s);
        stop = true;
        browserSends.join();
        destinationSends.join();
        ASSERT_TRUE(received) << "the browser's connection did not end";
        std::string joined;
        EXPECT_TRUE(joinBinaryPayloads(*received, joined)) << "not only whole binary frames";
        ASSERT_EQ(joined.size(), tail.size());
        EXPECT_TRUE(joined == tail);
    }
}

TEST(RelayEnd, ABrowserThatEndsAfterATailWhileTheDestinationKeepsSendingDeliversTheTailWhole) {
    for (unsigned trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        bool withCloseFrame = trial % 2 == 0;  // or the browser's connection just ends
        BridgeUnderTest bridge;
        std::atomic<bool> stop{false};
        auto destinationSends = keepSending(bridge.destination, std::string(1000, 'd'), stop);
        std::string tail = tailBytes(1 << 20, trial);
        std::thread browserSends([&] {
            asio::write(bridge.browser, asio::buffer(testing::clientFrame(2, tail)));
            if (withCloseFrame) asio::write(bridge.browser, asio::buffer(testing::clientFrame(8, std::string("\x03\xe8", 2))));
            boost::system::error_code ignored;
            bridge.browser.shutdown(tcp::socket::shutdown_send, ignored);
            readUntilEnd(bridge.browser, 20s);  // and reads what the destination sends meanwhile
        });
        auto received = readUntilEnd(bridge.destination, 20s);
        stop = true;
        destinationSends.join();
        browserSends.join();
        ASSERT_TRUE(received) << "the destination's connection did not end";
        ASSERT_EQ(received->size(), tail.size());
        EXPECT_TRUE(*received == tail);
    }
}

} // namespace
} // namespace skarnveld
