// The relay in-process, over loopback pairs: how a bridge ends.

#include "relay/relay.hpp"

#include "memory/buffer_blocks.hpp"
#include "memory/open_connections.hpp"

#include "platform/process.hpp"
#include "platform/socket_tuning.hpp"
#include "platform/splice.hpp"
#include "support/counts.hpp"
#include "support/loopback_pair.hpp"
#include "support/sockets.hpp"
#include "support/system_splices.hpp"
#include "support/test_bytes.hpp"
#include "support/ws_frames.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <stdexcept>
#include <tuple>
#include <thread>
#ifdef __linux__
#include "net/tune_connection.hpp"
#include "support/descriptors.hpp"
#include "support/no_more_descriptors.hpp"
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using testing::loopbackPair;
using testing::systemSplices;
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
    auto ws = WsConn::open(std::move(browserSide), 65536);

    DestinationCalls calls = realDestinationCalls();
    calls.write = [](tcp::socket&, asio::const_buffer, const GiveUpOnStall*) -> asio::awaitable<boost::system::error_code> {
        throw std::runtime_error("injected fault");
    };
    bool relayReturned = false;
    const auto before = countsNow();
    asio::co_spawn(
        context,
        [](std::unique_ptr<WsConn> ws, tcp::socket tcp, const DestinationCalls& calls, bool& returned) -> asio::awaitable<void> {
            co_await relay(std::move(ws), std::move(tcp), calls);
            returned = true;
        }(std::move(ws), std::move(destination), calls, relayReturned),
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
    EXPECT_TRUE(testing::endedOnceAs(before, Counter::endOther));
    EXPECT_EQ(countsNow()[Counter::bytesToDestination], before[Counter::bytesToDestination]);
}

#if !defined(__SANITIZE_ADDRESS__)
// (With the address sanitizer the blocks are ordinary heap blocks.)
// The bridge's blocks come back only once both of its connections have
// ended, after its pumps: until then it counts as open, so that the last
// bridge on a worker to go takes the memory of the worker's spare blocks
// with it.
TEST(RelayEnd, TheLastBridgeOnAThreadToEndLeavesNoSpareBlockHoldingMemory) {
    asio::io_context context;
    auto guard = asio::make_work_guard(context);
    auto [browser, browserSide] = loopbackPair(context);
    auto [destinationSide, destination] = loopbackPair(context);
    const auto& settings = bridgeUpgradeSettings();
    auto ws = WsConn::open(std::move(browserSide), settings.readBufferSize, settings.ownerRoomSize);
    asio::co_spawn(context, relay(std::move(ws), std::move(destinationSide)), testing::failOnException);
    std::thread loop([&] { context.run_for(30s); });

    // A message each way, the destination's long enough to use the buffer.
    asio::write(browser, asio::buffer(testing::clientFrame(2, "hello")));
    std::string got(5, '\0');
    asio::read(destination, asio::buffer(got));
    EXPECT_EQ(got, "hello");
    asio::write(destination, asio::buffer(std::string(100000, 'd')));
    boost::system::error_code ignored;
    destination.shutdown(tcp::socket::shutdown_send, ignored);
    auto browserGot = readUntilEnd(browser, 10s);
    ASSERT_TRUE(browserGot) << "the bridge did not end";
    browser.close(ignored);
    readUntilEnd(destination, 10s);
    destination.close(ignored);

    // Asked on the bridge's thread until its blocks are back and hold
    // nothing, or the bound passes.
    auto spares = std::make_shared<std::atomic<std::size_t>>(0);
    auto touched = std::make_shared<std::atomic<std::size_t>>(~std::size_t{0});
    for (int i = 0; i < 500 && *touched != 0; ++i) {
        asio::post(context, [spares, touched] {
            auto counts = spareBufferBlocks();
            *spares = counts.touched + counts.discarded;
            *touched = counts.touched;
        });
        std::this_thread::sleep_for(10ms);
    }
    guard.reset();
    loop.join();
    EXPECT_GT(*spares, 0u) << "the bridge took no block on its thread";
    EXPECT_EQ(*touched, 0u) << "spare blocks still hold memory";
}
#endif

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

// Writes `chunk` to `socket` over and over (each send waiting at most
// 200 ms for room, so that it cannot hang) until `stop` is set or a write
// fails. A chunk cut short is finished before the next one starts.
std::thread keepSending(tcp::socket& socket, std::string chunk, std::atomic<bool>& stop) {
    socket.non_blocking(true);
    return std::thread([&socket, chunk = std::move(chunk), &stop] {
        const testing::NativeSocket native = socket.native_handle();
        std::size_t at = 0;
        auto until = std::chrono::steady_clock::now() + 20s;
        while (!stop && std::chrono::steady_clock::now() < until) {
            long long n = testing::sendWithin(native, chunk.data() + at, chunk.size() - at, 200ms);
            if (n < 0) return;
            at = (at + static_cast<std::size_t>(n)) % chunk.size();
        }
    });
}

struct BridgeOptions {
    // A test's calls in place of the relay's own; none: the program's bridge.
    // They must outlive the bridge.
    const DestinationCalls* calls = nullptr;
    // The kernel buffers between the bridge and its peers are kept small, so
    // that a peer that stops reading is felt at once.
    bool smallBuffers = false;
    // Else the test calls start() once it has set up the sockets.
    bool startNow = true;
};

// One bridge in-process with both peers as plain sockets.
struct BridgeUnderTest {
    explicit BridgeUnderTest(BridgeOptions options = {}) : calls(options.calls) {
        ignoreBrokenPipeSignal();  // as the program's start-up does: splice raises it
        std::tie(browser, browserSide) = loopbackPair(context);
        std::tie(destinationSide, destination) = loopbackPair(context);
        if (options.smallBuffers) {
            browser.set_option(tcp::socket::receive_buffer_size(65536));
            browserSide.set_option(tcp::socket::send_buffer_size(65536));
            destinationSide.set_option(tcp::socket::receive_buffer_size(65536));
            destination.set_option(tcp::socket::send_buffer_size(65536));
        }
        if (options.startNow) start();
    }
    void start() {
        const auto& settings = bridgeUpgradeSettings();
        auto ws = WsConn::open(std::move(browserSide), settings.readBufferSize, settings.ownerRoomSize);
        auto bridge = calls ? relay(std::move(ws), std::move(destinationSide), *calls)
                            : relay(std::move(ws), std::move(destinationSide));
        asio::co_spawn(context, std::move(bridge), testing::failOnException);
        loop = std::thread([this] { context.run_for(30s); });
    }
    ~BridgeUnderTest() {
        boost::system::error_code ignored;
        browser.close(ignored);
        destination.close(ignored);
        if (loop.joinable()) loop.join();
    }
    // The pool of the bridge's thread, read on that thread; nothing when
    // the loop does not answer in time.
    std::optional<PipePoolCounts> poolCounts() {
        auto counts = std::make_shared<std::optional<PipePoolCounts>>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        asio::post(context, [counts, answered] {
            *counts = pipePoolCounts();
            *answered = true;
        });
        for (int i = 0; i < 1000 && !*answered; ++i) std::this_thread::sleep_for(5ms);
        return *answered ? *counts : std::nullopt;
    }
    const DestinationCalls* calls;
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

// One side sends a tail and ends while the other keeps sending: the other
// side gets the tail whole, in order, and then its connection ends.
TEST(RelayEnd, ASideThatEndsAfterATailWhileTheOtherKeepsSendingDeliversTheTailWhole) {
    for (bool browserEnds : {false, true}) {
        for (unsigned trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(std::string(browserEnds ? "the browser" : "the destination") + " ends, trial " +
                         std::to_string(trial));
            bool withCloseFrame = browserEnds && trial % 2 == 0;  // or the browser's connection just ends
            BridgeUnderTest bridge;
            tcp::socket& ending = browserEnds ? bridge.browser : bridge.destination;
            tcp::socket& other = browserEnds ? bridge.destination : bridge.browser;
            // The browser sends in frames, the destination plain bytes.
            std::string chunk = browserEnds ? std::string(1000, 'd') : testing::clientFrame(2, std::string(1000, 'b'));
            std::atomic<bool> stop{false};
            auto otherSends = keepSending(other, chunk, stop);
            std::string tail = tailBytes(1 << 20, trial);
            std::thread endingSends([&] {
                asio::write(ending, asio::buffer(browserEnds ? testing::clientFrame(2, tail) : tail));
                if (withCloseFrame)
                    asio::write(ending, asio::buffer(testing::clientFrame(8, std::string("\x03\xe8", 2))));
                boost::system::error_code ignored;
                ending.shutdown(tcp::socket::shutdown_send, ignored);
                readUntilEnd(ending, 20s);  // and reads what the other side sends meanwhile
            });
            auto received = readUntilEnd(other, 20s);
            stop = true;
            otherSends.join();
            endingSends.join();
            ASSERT_TRUE(received) << "the other side's connection did not end";
            // The destination gets the bytes as they were, the browser in binary frames.
            std::string got;
            if (browserEnds)
                got = *received;
            else
                EXPECT_TRUE(joinBinaryPayloads(*received, got)) << "not only whole binary frames";
            ASSERT_EQ(got.size(), tail.size());
            EXPECT_TRUE(got == tail);
        }
    }
}

// The browser stops reading while the destination floods it, so that a
// message to it is half written, then ends its side (with a close frame or
// without) and reads again: it gets that message whole and then the end,
// never a frame cut short, and no new message once its end was seen.
TEST(RelayEnd, ABrowserThatEndsWhileAMessageToItIsHalfWrittenGetsThatMessageWholeAndThenTheEnd) {
    if (testing::runningUnderWine())
        GTEST_SKIP() << "Wine 8 reports a send complete while it still holds bytes of it, and drops them when the "
                        "socket is closed (Windows sends what it has taken before a graceful close)";
    for (bool withCloseFrame : {false, true}) {
        for (unsigned trial = 0; trial < 3; ++trial) {
            SCOPED_TRACE(std::string(withCloseFrame ? "close frame, then FIN" : "FIN") + ", trial " +
                         std::to_string(trial));
            BridgeUnderTest bridge({.smallBuffers = true});
            std::string chunk = tailBytes(65536, trial);
            std::atomic<bool> stop{false};
            auto destinationSends = keepSending(bridge.destination, chunk, stop);
            // Long enough for the way to the browser to fill up behind a
            // frame that is partly out.
            std::this_thread::sleep_for(300ms);
            if (withCloseFrame)
                asio::write(bridge.browser, asio::buffer(testing::clientFrame(8, std::string("\x03\xe8", 2))));
            boost::system::error_code ignored;
            bridge.browser.shutdown(tcp::socket::shutdown_send, ignored);
            std::this_thread::sleep_for(300ms);  // the bridge sees the end before the browser reads again
            auto received = readUntilEnd(bridge.browser, 20s);
            stop = true;
            destinationSends.join();
            ASSERT_TRUE(received) << "the browser's connection did not end";
            std::string_view rest = *received;
            std::string payloads;
            bool closeFrameLast = false;
            while (!rest.empty()) {
                std::size_t used = 0;
                auto frame = testing::parseServerFrame(rest, used);
                ASSERT_TRUE(frame) << "a frame cut short after " << payloads.size() << " bytes of messages";
                ASSERT_FALSE(closeFrameLast) << "a frame after the close frame";
                ASSERT_TRUE(frame->fin && !frame->masked && (frame->opcode == 2 || frame->opcode == 8));
                if (frame->opcode == 8)
                    closeFrameLast = true;
                else
                    payloads += frame->payload;
                rest.remove_prefix(used);
            }
            ASSERT_GT(payloads.size(), 0u);
            for (std::size_t i = 0; i < payloads.size(); ++i)
                ASSERT_EQ(payloads[i], chunk[i % chunk.size()]) << "byte " << i << " is not the destination's";
            // The flood went on all the while: the bridge stopped passing it
            // on once the browser had ended.
            EXPECT_LT(payloads.size(), std::size_t{8} << 20);
        }
    }
}

// ---------------------------------------------------------------------------
// Browser-to-destination messages: how they are written, and what a long
// one costs.

// The sizes of the bridge's writes to its destination, as they are made.
struct WriteWatch {
    WriteWatch() {
        calls.write = [this](tcp::socket& socket, asio::const_buffer bytes, const GiveUpOnStall* giveUp) {
            {
                std::lock_guard lock(mutex);
                sizes.push_back(bytes.size());
            }
            return realDestinationCalls().write(socket, bytes, giveUp);
        };
    }
    std::vector<std::size_t> writes() {
        std::lock_guard lock(mutex);
        return sizes;
    }
    DestinationCalls calls = realDestinationCalls();
    std::mutex mutex;
    std::vector<std::size_t> sizes;
};

// `message` as frames of at most `fragment` bytes (0: one frame), with a ping
// after the first frame when there are several.
std::string fragmentedMessage(std::uint8_t opcode, std::string_view message, std::size_t fragment,
                              std::string_view ping = "between") {
    if (fragment == 0 || message.size() <= fragment) return testing::clientFrame(opcode, message);
    std::string frames;
    for (std::size_t at = 0; at < message.size(); at += fragment) {
        bool last = at + fragment >= message.size();
        frames += testing::clientFrame(at == 0 ? opcode : 0, message.substr(at, fragment), last);
        if (at == 0) frames += testing::clientFrame(9, ping);
    }
    return frames;
}

// Reads `socket` on the caller's thread until `size` bytes came, it ends, or
// `limit` passes; `progress` follows the count.
std::string readUpTo(tcp::socket& socket, std::size_t size, std::chrono::milliseconds limit,
                     std::atomic<std::size_t>* progress = nullptr) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + limit;
    socket.non_blocking(true);
    while (received.size() < size && std::chrono::steady_clock::now() < deadline) {
        char buffer[65536];
        boost::system::error_code ec;
        std::size_t n = socket.read_some(asio::buffer(buffer, std::min(sizeof buffer, size - received.size())), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (ec) break;
        received.append(buffer, n);
        if (progress) *progress = received.size();
    }
    return received;
}

// A message of up to one read of the destination goes out in one write, as
// it came; a longer one in writes of at most that, as few as its length
// allows; text goes as bytes like binary, and a ping among the fragments is
// answered.
TEST(RelayBrowserMessages, AMessageOfUpToOneReadIsOneWriteALongerOneWritesOfAtMostThat) {
    struct Case {
        std::size_t size;
        std::size_t fragment;  // 0: one frame
        std::uint8_t opcode;
    };
    const Case cases[] = {
        {1, 0, 2},
        {2000, 0, 1},
        {relayBufferSize - 1, 16384, 2},
        {relayBufferSize, 16384, 2},
        {relayBufferSize, 0, 1},
        {relayBufferSize + 1, 16384, 2},
        {relayBufferSize + 1, 0, 2},
        {300000, 16384, 1},
        {300000, 0, 2},
        {300000, 100000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", fragments of " + std::to_string(c.fragment) +
                     ", opcode " + std::to_string(c.opcode));
        WriteWatch watch;
        BridgeUnderTest bridge({.calls = &watch.calls});
        std::string message = testing::patternBytes(c.size, static_cast<std::uint32_t>(c.size + c.fragment));
        std::string frames = fragmentedMessage(c.opcode, message, c.fragment);
        bool pinged = c.fragment != 0 && c.size > c.fragment;
        std::thread browserSends([&] { asio::write(bridge.browser, asio::buffer(frames)); });
        std::string received = readUpTo(bridge.destination, message.size(), 20s);
        browserSends.join();
        ASSERT_EQ(received.size(), message.size());
        EXPECT_TRUE(received == message) << "bytes changed";
        auto writes = watch.writes();
        if (c.size <= relayBufferSize) {
            EXPECT_EQ(writes, std::vector<std::size_t>{c.size});
        } else {
            EXPECT_EQ(writes.size(), (c.size + relayBufferSize - 1) / relayBufferSize);
            EXPECT_LE(*std::max_element(writes.begin(), writes.end()), relayBufferSize);
        }
        if (pinged) {
            std::string pong = readUpTo(bridge.browser, 2 + 7, 10s);
            EXPECT_EQ(pong, std::string("\x8a\x07", 2) + "between");
        }
    }
}

// A message far longer than one read, in 16 KiB fragments: the destination
// has its first bytes before the last fragment is even sent, so the bridge
// does not hold the message whole; no write exceeds one read; every byte
// arrives in order.
TEST(RelayBrowserMessages, ALongMessageReachesTheDestinationWhileItsLastFragmentIsStillToCome) {
    WriteWatch watch;
    BridgeUnderTest bridge({.calls = &watch.calls});
    std::string message = testing::patternBytes(8 << 20, 31);
    constexpr std::size_t fragment = 16384;
    std::string frames = fragmentedMessage(2, message, fragment);
    // The last frame, held back: the message stays open until it comes.
    const std::size_t lastFrameSize =
        testing::clientFrame(0, std::string_view(message).substr(message.size() - fragment)).size();
    std::string_view allButLast = std::string_view(frames).substr(0, frames.size() - lastFrameSize);
    std::string_view lastFrame = std::string_view(frames).substr(frames.size() - lastFrameSize);
    std::atomic<std::size_t> arrived{0};
    bool arrivedEarly = false;
    std::thread browserSends([&] {
        asio::write(bridge.browser, asio::buffer(allButLast));
        for (int i = 0; i < 2000 && arrived < relayBufferSize; ++i) std::this_thread::sleep_for(5ms);
        arrivedEarly = arrived >= relayBufferSize;
        asio::write(bridge.browser, asio::buffer(lastFrame));
    });
    std::string received = readUpTo(bridge.destination, message.size(), 40s, &arrived);
    browserSends.join();
    EXPECT_TRUE(arrivedEarly) << "nothing reached the destination before the message's last fragment";
    ASSERT_EQ(received.size(), message.size());
    EXPECT_TRUE(received == message) << "bytes changed";
    auto writes = watch.writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_LE(*std::max_element(writes.begin(), writes.end()), relayBufferSize);
}

// A browser that fails or leaves half-way through a long message: what the
// destination got of it is its start, exactly, as on any stream cut off,
// and then its connection ends.
TEST(RelayBrowserMessages, ABrowserThatEndsInsideALongMessageLeavesTheDestinationItsStartThenTheEnd) {
    enum class Ending { closeFrame, protocolError, fin, reset };
    for (Ending ending : {Ending::closeFrame, Ending::protocolError, Ending::fin, Ending::reset}) {
        SCOPED_TRACE(static_cast<int>(ending));
        BridgeUnderTest bridge;
        std::string start = testing::patternBytes(1 << 20, 41);
        std::string frames = fragmentedMessage(2, start, 16384);
        frames[frames.size() - 16384 - 8] &= 0x7f;  // the last frame sent is not final: the message goes on
        std::atomic<std::size_t> arrived{0};
        std::thread browserSends([&] {
            asio::write(bridge.browser, asio::buffer(frames));
            for (int i = 0; i < 2000 && arrived < start.size(); ++i) std::this_thread::sleep_for(5ms);
            boost::system::error_code ignored;
            switch (ending) {
            case Ending::closeFrame:
                asio::write(bridge.browser, asio::buffer(testing::clientFrame(8, std::string("\x03\xe8", 2))), ignored);
                bridge.browser.shutdown(tcp::socket::shutdown_send, ignored);
                break;
            case Ending::protocolError:
                asio::write(bridge.browser, asio::buffer(testing::clientFrame(2, "not a continuation")), ignored);
                break;
            case Ending::fin:
                bridge.browser.shutdown(tcp::socket::shutdown_send, ignored);
                break;
            case Ending::reset:
                bridge.browser.set_option(asio::socket_base::linger(true, 0), ignored);
                bridge.browser.close(ignored);
                break;
            }
        });
        std::string received = readUpTo(bridge.destination, start.size(), 20s, &arrived);
        auto rest = readUntilEnd(bridge.destination, 20s);
        browserSends.join();
        ASSERT_EQ(received.size(), start.size()) << "the message's start did not reach the destination";
        EXPECT_TRUE(received == start) << "bytes changed";
        ASSERT_TRUE(rest) << "the destination's connection did not end";
        EXPECT_EQ(*rest, "");
    }
}

// ---------------------------------------------------------------------------
// Destination-to-browser bytes through a kernel pipe (where the system can
// splice), and the copy the bridge falls back on.

// What reached the browser, frame by frame.
struct BrowserStream {
    bool wellFormed = true;  // only whole, final, unmasked binary frames and pongs
    std::string data;        // the binary payloads, joined
    std::size_t messages = 0;
    std::size_t largest = 0;
    std::vector<std::string> pongs;
};

BrowserStream readStream(std::string_view bytes) {
    BrowserStream stream;
    while (!bytes.empty()) {
        std::size_t used = 0;
        auto frame = testing::parseServerFrame(bytes, used);
        if (!frame || !frame->fin || frame->masked || (frame->opcode != 2 && frame->opcode != 10)) {
            stream.wellFormed = false;
            break;
        }
        if (frame->opcode == 10) {
            stream.pongs.push_back(frame->payload);
        } else {
            stream.data += frame->payload;
            ++stream.messages;
            stream.largest = std::max(stream.largest, frame->payload.size());
        }
        bytes.remove_prefix(used);
    }
    return stream;
}

// Counts the bridge's splices from the destination and, on the first one
// when `refuse` is set, answers as a system that cannot splice these sockets.
struct SpliceWatch {
    explicit SpliceWatch(bool refuse) {
        calls.splice = [this, refuse](tcp::socket& socket, PooledPipe& pipe, std::size_t max,
                                      boost::system::error_code& ec) -> std::size_t {
            // A splice is tried with exactly one pipe lent: the one it fills.
            if (pipePoolCounts().lent != 1) ++wrongLent;
            if (refuse && attempts++ == 0) {
                ec = boost::system::error_code(EINVAL, boost::system::system_category());
                return 0;
            }
            if (!refuse) ++attempts;
            return spliceFromSocket(socket, pipe, max, ec);
        };
    }
    DestinationCalls calls = realDestinationCalls();
    std::atomic<int> attempts{0};
    std::atomic<int> wrongLent{0};
};

// Sizes around the frame head's length forms, the short-message room and
// the largest read, one write of the destination each, which then closes its connection at once;
// the browser reads only after that. Through pipes, and through the copy
// after splice is refused.
TEST(RelaySplice, WhatTheDestinationSendsArrivesExactlyInMessagesOfAtMostOneRead) {
    const std::size_t sizes[] = {1,     125,    126,    127,    shortMessageRoomSize - 1, shortMessageRoomSize,
                                 65535, 65536, 65537, 300000, 4 << 20};
    for (bool refuse : {false, true}) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(std::string(refuse ? "copied" : "spliced") + ", size " + std::to_string(size));
            SpliceWatch watch(refuse);
            BridgeUnderTest bridge({.calls = &watch.calls});
            std::string sent = testing::patternBytes(size, static_cast<std::uint32_t>(size));
            std::thread destinationSends([&] {
                boost::system::error_code ec;
                asio::write(bridge.destination, asio::buffer(sent), ec);
                bridge.destination.close(ec);  // mid-stream: the bridge still has bytes to pass on
            });
            auto received = readUntilEnd(bridge.browser, 20s);
            if (!received) bridge.browser.close();  // ends the bridge, and so the sends
            destinationSends.join();
            ASSERT_TRUE(received) << "the browser's connection did not end";
            auto stream = readStream(*received);
            EXPECT_TRUE(stream.wellFormed);
            EXPECT_TRUE(stream.pongs.empty());
            ASSERT_EQ(stream.data.size(), sent.size());
            EXPECT_TRUE(stream.data == sent) << "bytes changed";
            EXPECT_LE(stream.largest, relayBufferSize);
            EXPECT_GE(stream.messages, (size + relayBufferSize - 1) / relayBufferSize);
            EXPECT_EQ(watch.wrongLent, 0);
            if (!systemSplices()) continue;
            if (size < shortMessageRoomSize) {
                EXPECT_EQ(watch.attempts, 0) << "a short message is read into the connection's room";
            } else if (refuse) {
                EXPECT_EQ(watch.attempts, 1) << "after a refusal the bridge copies for good";
            } else {
                // The bytes past the room, if any, and the end.
                EXPECT_GE(watch.attempts, size > shortMessageRoomSize ? 2 : 1) << "not through splice";
            }
        }
    }
}

// Reads the browser's side until the binary payloads in `received` come to
// `size` bytes, the connection ends, or 20 s pass; whether they did.
bool readPayloadsUntil(tcp::socket& browser, std::string& received, std::size_t size) {
    browser.non_blocking(true);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (readStream(received).data.size() < size) {
        if (std::chrono::steady_clock::now() > until) return false;
        char buffer[65536];
        boost::system::error_code ec;
        std::size_t n = browser.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (ec) return false;
        received.append(buffer, n);
    }
    return true;
}

// A destination that talks in short messages, then floods, then talks in
// short messages again: the short ones go without a pipe (no splice is even
// tried), the flood goes through pipes, and once two short reads come in a
// row the bridge takes short messages into the room again. Every byte
// arrives, in order.
TEST(RelaySplice, ShortMessagesGoWithoutAPipeAndAFloodThroughPipes) {
    if (!systemSplices()) GTEST_SKIP() << "this system does not splice";
    SpliceWatch watch(false);
    BridgeUnderTest bridge({.calls = &watch.calls});
    std::string sent;
    std::string received;
    auto talk = [&](std::uint32_t seed) {
        for (std::uint32_t i = 0; i < 40; ++i) {
            std::string message = testing::patternBytes(100, seed + i);
            asio::write(bridge.destination, asio::buffer(message));
            sent += message;
            if (!readPayloadsUntil(bridge.browser, received, sent.size())) return false;
        }
        return true;
    };
    ASSERT_TRUE(talk(1000));
    EXPECT_EQ(watch.attempts, 0) << "a short message went through a pipe";
    EXPECT_EQ(readStream(received).messages, 40u) << "one message per write of the destination";

    std::string flood = testing::patternBytes(2 << 20, 77);
    std::thread destinationSends([&] {
        boost::system::error_code ec;
        asio::write(bridge.destination, asio::buffer(flood), ec);
    });
    sent += flood;
    bool floodArrived = readPayloadsUntil(bridge.browser, received, sent.size());
    destinationSends.join();
    ASSERT_TRUE(floodArrived);
    int afterFlood = watch.attempts;
    EXPECT_GT(afterFlood, 0) << "the flood did not go through pipes";

    ASSERT_TRUE(talk(2000));
    EXPECT_LE(watch.attempts, afterFlood + 2) << "the bridge kept splicing short messages";
    auto stream = readStream(received);
    EXPECT_TRUE(stream.wellFormed);
    ASSERT_EQ(stream.data.size(), sent.size());
    EXPECT_TRUE(stream.data == sent);
    EXPECT_EQ(watch.wrongLent, 0);
}

// Peers that are never the slower side: before every splice, the
// destination has a whole read waiting and the browser has taken all that
// the bridge sent it. Neither the splice nor the send towards the browser
// then ever waits, and the browser's message, whose frames keep coming in
// meanwhile, must still get through: each direction's reads take turns on
// the one thread.
TEST(RelaySplice, ADestinationAndABrowserThatAlwaysKeepUpLeaveTheOtherDirectionItsTurn) {
    if (!systemSplices()) GTEST_SKIP() << "this system does not splice";
    const std::string message = testing::patternBytes(1 << 20, 5);
    const std::string frame = testing::clientFrame(2, message);
    const std::string flood(relayBufferSize, 'd');
    constexpr int maxSplices = 4000;
    struct Peers {
        std::size_t frameSent = 0;
        std::string destinationGot;
        int splices = 0;
        int splicesToDeliver = 0;
    } peers;
    DestinationCalls calls = realDestinationCalls();
    BridgeUnderTest bridge({.calls = &calls, .startNow = false});
    bridge.browser.non_blocking(true);
    bridge.destination.non_blocking(true);
    // The peers act here, on the bridge's own thread, between its splices.
    calls.splice = [&](tcp::socket& socket, PooledPipe& pipe, std::size_t max, boost::system::error_code& ec) {
        boost::system::error_code ignored;
        char scratch[65536];
        while (bridge.browser.read_some(asio::buffer(scratch), ignored) > 0) {}
        for (std::size_t n; (n = bridge.destination.read_some(asio::buffer(scratch), ignored)) > 0;)
            peers.destinationGot.append(scratch, n);
        if (peers.frameSent < frame.size())
            peers.frameSent += bridge.browser.write_some(asio::buffer(frame.data() + peers.frameSent,
                                                                      frame.size() - peers.frameSent), ignored);
        bridge.destination.write_some(asio::buffer(flood), ignored);
        if (peers.destinationGot.size() >= message.size() && peers.splicesToDeliver == 0)
            peers.splicesToDeliver = peers.splices;
        // Ends the bridge, so the test ends however the bridge behaves.
        if (++peers.splices > maxSplices || peers.splicesToDeliver != 0) {
            ec = asio::error::connection_reset;
            return std::size_t{0};
        }
        return spliceFromSocket(socket, pipe, max, ec);
    };
    // The flood is under way when the bridge starts.
    boost::system::error_code ignored;
    bridge.destination.write_some(asio::buffer(flood), ignored);
    bridge.start();
    bridge.loop.join();
    ASSERT_EQ(peers.destinationGot.size(), message.size())
        << "in " << peers.splices << " splices the destination got only " << peers.destinationGot.size()
        << " bytes of the browser's message";
    EXPECT_TRUE(peers.destinationGot == message);
}

// The browser reads nothing for a while: the bridge holds one message in
// transit and reads no more of the destination, whose sends then stall
// (with a bridge that queued, all 16 MiB would be taken at once). When the
// browser reads again, everything arrives exactly.
TEST(RelaySplice, ABrowserThatStopsReadingStopsTheBridgeReadingTheDestinationUntilItReadsAgain) {
    BridgeUnderTest bridge({.smallBuffers = true});
    std::string sent = testing::patternBytes(16 << 20, 7);
    std::atomic<std::size_t> written{0};
    std::atomic<bool> stalled{false};
    bridge.destination.non_blocking(true);
    std::thread destinationSends([&] {
        const testing::NativeSocket native = bridge.destination.native_handle();
        std::size_t at = 0;
        auto until = std::chrono::steady_clock::now() + 60s;
        while (at < sent.size() && std::chrono::steady_clock::now() < until) {
            long long n =
                testing::sendWithin(native, sent.data() + at, std::min<std::size_t>(65536, sent.size() - at), 300ms);
            if (n < 0) break;
            if (n == 0) {
                stalled = true;  // no room came for the whole wait
                continue;
            }
            at += static_cast<std::size_t>(n);
            written = at;
        }
        testing::shutdownSending(native);
    });
    for (int i = 0; i < 4000 && !stalled; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(stalled) << "the destination's sends never stalled: the bridge keeps reading";
    auto counts = bridge.poolCounts();
    std::size_t writtenWhileStalled = written;
    EXPECT_TRUE(counts);
    if (counts) {
        EXPECT_EQ(counts->lent, systemSplices() ? 1u : 0u) << "one message in transit, no more";
    }
    // What the small kernel buffers on the way hold, and one message: far
    // below what the destination offered.
    EXPECT_LT(writtenWhileStalled, std::size_t{4} << 20);

    auto received = readUntilEnd(bridge.browser, 60s);
    destinationSends.join();
    ASSERT_TRUE(received) << "the browser's connection did not end";
    auto stream = readStream(*received);
    EXPECT_TRUE(stream.wellFormed);
    EXPECT_LE(stream.largest, relayBufferSize);
    ASSERT_EQ(stream.data.size(), sent.size());
    EXPECT_TRUE(stream.data == sent);
}

// Sends all of `bytes` on `socket` from a thread of its own, each send
// waiting at most 300 ms for room so that it cannot hang; `stalled` is set
// once a send found no room for that long. Gives up after 60 s.
std::thread sendStalling(tcp::socket& socket, const std::string& bytes, std::atomic<bool>& stalled) {
    socket.non_blocking(true);
    return std::thread([&socket, &bytes, &stalled] {
        const testing::NativeSocket native = socket.native_handle();
        std::size_t at = 0;
        auto until = std::chrono::steady_clock::now() + 60s;
        while (at < bytes.size() && std::chrono::steady_clock::now() < until) {
            long long n =
                testing::sendWithin(native, bytes.data() + at, std::min<std::size_t>(65536, bytes.size() - at), 300ms);
            if (n < 0) return;
            if (n == 0) stalled = true;
            at += static_cast<std::size_t>(n);
        }
    });
}

// What `socket` receives until `bytes` holds `size` (of the frames' payloads
// when `frames`), the connection ends, or 60 s pass.
std::thread receiveUntil(tcp::socket& socket, std::string& bytes, std::size_t size, bool frames) {
    return std::thread([&socket, &bytes, size, frames] {
        const testing::NativeSocket native = socket.native_handle();
        std::string raw;
        auto until = std::chrono::steady_clock::now() + 60s;
        while (bytes.size() < size && std::chrono::steady_clock::now() < until) {
            if (!testing::waitReadable(native, 100ms)) continue;
            char buffer[65536];
            long long n = testing::receiveSome(native, buffer, sizeof buffer);
            if (n <= 0) return;
            raw.append(buffer, static_cast<std::size_t>(n));
            bytes = frames ? readStream(raw).data : raw;
        }
    });
}

// Both peers send far more than the bridge and the kernel buffers hold, and
// neither reads, so both directions stall at once; then both read. Every
// byte must come through, both ways.
TEST(RelayEnd, BothDirectionsStalledAtOnceFlowAgainOnceBothPeersRead) {
    for (int trial = 0; trial < 2; ++trial) {
        SCOPED_TRACE(trial);
        BridgeUnderTest bridge({.smallBuffers = true});
        const std::string towardsBrowser = testing::patternBytes(8 << 20, 21 + trial);
        const std::string message = testing::patternBytes(8 << 20, 41 + trial);
        const std::string frame = testing::clientFrame(2, message);
        std::atomic<bool> destinationStalled{false}, browserStalled{false};
        auto destinationSends = sendStalling(bridge.destination, towardsBrowser, destinationStalled);
        auto browserSends = sendStalling(bridge.browser, frame, browserStalled);
        for (int i = 0; i < 4000 && !(destinationStalled && browserStalled); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(destinationStalled && browserStalled) << "the peers' sends did not both stall";
        std::string browserGot, destinationGot;
        auto browserReads = receiveUntil(bridge.browser, browserGot, towardsBrowser.size(), true);
        auto destinationReads = receiveUntil(bridge.destination, destinationGot, message.size(), false);
        browserReads.join();
        destinationReads.join();
        destinationSends.join();
        browserSends.join();
        EXPECT_EQ(browserGot.size(), towardsBrowser.size()) << "destination to browser stopped";
        EXPECT_TRUE(browserGot == towardsBrowser.substr(0, browserGot.size())) << "destination to browser changed";
        EXPECT_EQ(destinationGot.size(), message.size()) << "browser to destination stopped";
        EXPECT_TRUE(destinationGot == message.substr(0, destinationGot.size())) << "browser to destination changed";
    }
}

// Pings come from the browser while large messages are being spliced to a
// browser that reads slowly: each pong goes between two messages, never
// into one, and every ping is answered in order.
TEST(RelaySplice, PongsGoBetweenSplicedMessagesNeverIntoOne) {
    BridgeUnderTest bridge({.smallBuffers = true});
    std::string sent = testing::patternBytes(8 << 20, 9);
    std::thread destinationSends([&] {
        boost::system::error_code ec;
        asio::write(bridge.destination, asio::buffer(sent), ec);
        bridge.destination.shutdown(tcp::socket::shutdown_send, ec);
    });
    // The browser reads, and sends a ping after each 256 KiB it has read.
    constexpr int pings = 20;
    std::vector<std::string> pingPayloads;
    std::string received;
    bool ended = false;
    bridge.browser.non_blocking(true);
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < until) {
        char buffer[16384];
        boost::system::error_code ec;
        std::size_t n = bridge.browser.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (ec) {
            ended = true;
            break;
        }
        received.append(buffer, n);
        if (pingPayloads.size() < pings && received.size() >= (pingPayloads.size() + 1) * (256u << 10)) {
            pingPayloads.push_back("ping " + std::to_string(pingPayloads.size()));
            auto frame = testing::clientFrame(9, pingPayloads.back());
            bridge.browser.non_blocking(false);
            asio::write(bridge.browser, asio::buffer(frame), ec);
            bridge.browser.non_blocking(true);
        }
    }
    if (!ended) bridge.browser.close();  // ends the bridge, and so the sends
    destinationSends.join();
    ASSERT_TRUE(ended) << "the browser's connection did not end";
    auto stream = readStream(received);
    EXPECT_TRUE(stream.wellFormed) << "a frame was cut or something else came";
    ASSERT_EQ(stream.data.size(), sent.size());
    EXPECT_TRUE(stream.data == sent);
    EXPECT_EQ(pingPayloads.size(), std::size_t{pings});
    EXPECT_EQ(stream.pongs, pingPayloads);
}

#ifdef __linux__
// Descriptors and their limit: how these tests see pipes come and go.

using testing::openDescriptors;

// 40 bridges on one thread, each with a large transfer towards a browser
// that at first reads nothing: each holds exactly one pipe (one message in
// transit). Then everything flows and ends: every browser has its bytes
// exactly, the pool keeps only its bound of spare pipes, and once the
// thread is gone so are they.
TEST(RelaySplice, ManyBridgesTakePipesOnlyForMessagesInTransitAndThePoolStaysBounded) {
    if (!systemSplices()) GTEST_SKIP() << "this system does not splice";
    ignoreBrokenPipeSignal();
    constexpr std::size_t bridges = 40;
    static_assert(bridges > maxSparePipes);
    const std::size_t descriptorsBefore = openDescriptors();
    ASSERT_GT(descriptorsBefore, 0u) << "/proc does not show this process's descriptors";
    {
        asio::io_context context;
        auto work = asio::make_work_guard(context);
        std::vector<tcp::socket> browsers, destinations;
        std::vector<std::string> sent, received(bridges);
        std::vector<std::size_t> written(bridges, 0);
        std::vector<bool> ended(bridges, false);
        std::atomic<std::size_t> relaysReturned{0};
        for (std::size_t i = 0; i < bridges; ++i) {
            auto [browser, browserSide] = loopbackPair(context);
            auto [destinationSide, destination] = loopbackPair(context);
            browser.set_option(tcp::socket::receive_buffer_size(65536));
            browserSide.set_option(tcp::socket::send_buffer_size(65536));
            browser.non_blocking(true);
            destination.non_blocking(true);
            auto ws = WsConn::open(std::move(browserSide), 65536);
            asio::co_spawn(context, relay(std::move(ws), std::move(destinationSide)),
                           [&relaysReturned](std::exception_ptr e) {
                               testing::failOnException(e);
                               ++relaysReturned;
                           });
            browsers.push_back(std::move(browser));
            destinations.push_back(std::move(destination));
            sent.push_back(testing::patternBytes(1 << 20, static_cast<std::uint32_t>(100 + i)));
        }
        // The loop's thread counts a connection of its own, as a worker
        // serving others would, so the spare pipes are still there to count
        // once the bridges are gone instead of closing with the last of them.
        std::thread loop([&] {
            OpenConnection stillServing;
            context.run_for(60s);
        });
        // However the test leaves this block: the peers go, the bridges end
        // and the loop's thread with them.
        struct Finish {
            std::function<void()> run;
            ~Finish() { run(); }
        } finish{[&] {
            browsers.clear();
            destinations.clear();
            work.reset();
            if (loop.joinable()) loop.join();
        }};
        auto countsOnLoop = [&]() -> std::optional<PipePoolCounts> {
            auto counts = std::make_shared<std::optional<PipePoolCounts>>();
            auto answered = std::make_shared<std::atomic<bool>>(false);
            asio::post(context, [counts, answered] {
                *counts = pipePoolCounts();
                *answered = true;
            });
            for (int i = 0; i < 1000 && !*answered; ++i) std::this_thread::sleep_for(5ms);
            return *answered ? *counts : std::nullopt;
        };
        // One round over all peers without blocking; whether anything moved.
        auto pumpPeers = [&](bool browsersRead) {
            bool moved = false;
            for (std::size_t i = 0; i < bridges; ++i) {
                boost::system::error_code ec;
                if (written[i] < sent[i].size()) {
                    std::size_t n = destinations[i].write_some(asio::buffer(sent[i].data() + written[i], sent[i].size() - written[i]), ec);
                    if (!ec) {
                        written[i] += n;
                        moved = true;
                        if (written[i] == sent[i].size()) destinations[i].shutdown(tcp::socket::shutdown_send, ec);
                    }
                }
                while (browsersRead && !ended[i]) {
                    char buffer[65536];
                    std::size_t n = browsers[i].read_some(asio::buffer(buffer), ec);
                    if (ec == asio::error::would_block) break;
                    moved = true;
                    if (ec) {
                        ended[i] = true;
                        break;
                    }
                    received[i].append(buffer, n);
                }
            }
            return moved;
        };
        // All are waiting on their destinations, which have sent nothing yet.
        auto idle = countsOnLoop();
        ASSERT_TRUE(idle);
        EXPECT_EQ(idle->lent, 0u) << "an idle bridge holds no pipe";

        auto until = std::chrono::steady_clock::now() + 30s;
        std::optional<PipePoolCounts> whileStalled;
        while (std::chrono::steady_clock::now() < until) {
            if (!pumpPeers(false)) std::this_thread::sleep_for(2ms);
            whileStalled = countsOnLoop();
            if (whileStalled && whileStalled->lent == bridges) break;
        }
        ASSERT_TRUE(whileStalled);
        EXPECT_EQ(whileStalled->lent, bridges) << "each stalled bridge holds one pipe";

        until = std::chrono::steady_clock::now() + 30s;
        while (std::count(ended.begin(), ended.end(), true) < static_cast<long>(bridges) &&
               std::chrono::steady_clock::now() < until)
            if (!pumpPeers(true)) std::this_thread::sleep_for(1ms);
        for (std::size_t i = 0; i < bridges; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(ended[i]) << "the browser's connection did not end";
            auto stream = readStream(received[i]);
            EXPECT_TRUE(stream.wellFormed);
            ASSERT_EQ(stream.data.size(), sent[i].size());
            EXPECT_TRUE(stream.data == sent[i]);
        }
        for (int i = 0; i < 1000 && relaysReturned < bridges; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(relaysReturned, bridges);
        auto after = countsOnLoop();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->lent, 0u);
        EXPECT_EQ(after->spare, maxSparePipes);  // more were lent at once; the rest were closed
    }  // the bridges' ends are done, and the thread's pool is gone with it
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// While the process may open no more descriptors, no pipe can be made: the
// bridge copies each message instead and goes on. Once descriptors are
// there again it splices again.
TEST(RelaySplice, WithoutDescriptorsForAPipeTheBridgeCopiesAndGoesOn) {
    if (!systemSplices()) GTEST_SKIP() << "this system does not splice";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime needs descriptors of its own (it checks memory
    // it is about to report through a pipe), and this test takes them away.
    GTEST_SKIP() << "not with the sanitizers";
#endif
    SpliceWatch watch(false);
    BridgeUnderTest bridge({.calls = &watch.calls, .startNow = false});
    testing::NoMoreDescriptors noneLeft;
    ASSERT_TRUE(noneLeft.lowered());
    bridge.start();

    std::string first = testing::patternBytes(300000, 21);
    std::string second = testing::patternBytes(300000, 22);
    asio::write(bridge.destination, asio::buffer(first));
    std::string received;
    readPayloadsUntil(bridge.browser, received, first.size());
    EXPECT_EQ(watch.attempts, 0) << "no pipe could be had, so nothing was spliced";

    noneLeft.restore();
    asio::write(bridge.destination, asio::buffer(second));
    bridge.destination.shutdown(tcp::socket::shutdown_send);
    auto rest = readUntilEnd(bridge.browser, 20s);
    ASSERT_TRUE(rest) << "the browser's connection did not end";
    received += *rest;
    auto stream = readStream(received);
    EXPECT_TRUE(stream.wellFormed);
    ASSERT_EQ(stream.data.size(), first.size() + second.size());
    EXPECT_TRUE(stream.data == first + second);
    EXPECT_GE(watch.attempts, 1) << "with descriptors back, the bridge splices again";
}
#endif

#ifdef __linux__
// ---------------------------------------------------------------------------
// What the kernel may hold for a bridge whose peer stops reading.

// The bytes waiting in both queues of a socket, received and unread, and
// written and not yet acknowledged; nothing when the system does not say.
std::optional<std::size_t> queuedBytes(int fd) {
    int in = 0, out = 0;
    if (::ioctl(fd, SIOCINQ, &in) != 0 || ::ioctl(fd, SIOCOUTQ, &out) != 0) return std::nullopt;
    return static_cast<std::size_t>(in) + static_cast<std::size_t>(out);
}

// One peer sends as fast as it can, the other never reads: once the sender
// is held up, the bridge's two sockets hold no more than their fixed queues
// allow, however much was offered. Without the bound the system grows
// them with the flood, to many megabytes.
TEST(RelayBuffers, APeerThatNeverReadsLeavesTheKernelABoundedAmountOfTheBridgesBytes) {
    struct Case {
        const char* name;
        bool browserSends;  // else the destination sends and the browser never reads
    };
    for (const Case& c : {Case{"the destination never reads", true}, Case{"the browser never reads", false}}) {
        SCOPED_TRACE(c.name);
        BridgeUnderTest bridge({.startNow = false});
        const int browserSide = bridge.browserSide.native_handle();
        const int destinationSide = bridge.destinationSide.native_handle();
        bridge.start();

        tcp::socket& sender = c.browserSends ? bridge.browser : bridge.destination;
        const std::string chunk = c.browserSends ? testing::clientFrame(2, std::string(65536, 'b'))
                                                 : std::string(65536, 'd');
        std::size_t offered = 0;
        bool stalled = false;
        const testing::NativeSocket native = sender.native_handle();
        sender.non_blocking(true);
        std::size_t at = 0;
        auto until = std::chrono::steady_clock::now() + 30s;
        while (!stalled && offered < (std::size_t{512} << 20) && std::chrono::steady_clock::now() < until) {
            long long n = testing::sendWithin(native, chunk.data() + at, chunk.size() - at, 500ms);
            if (n < 0) break;
            stalled = n == 0;  // no room came for the whole wait
            at = (at + static_cast<std::size_t>(n)) % chunk.size();
            offered += static_cast<std::size_t>(n);
        }
        ASSERT_TRUE(stalled) << "the sender was never held up; it offered " << offered << " bytes";
        auto browserQueues = queuedBytes(browserSide);
        auto destinationQueues = queuedBytes(destinationSide);
        ASSERT_TRUE(browserQueues && destinationQueues) << "the bridge's sockets are not open";
        std::size_t held = *browserQueues + *destinationQueues;
        // The system doubles each queue's size for its bookkeeping; twice
        // that again leaves room for how it rounds, while a queue grown by
        // the system alone takes megabytes.
        EXPECT_LE(held, 8 * bridgeSocketBufferSize) << "of " << offered << " bytes offered";
    }
}

// ---------------------------------------------------------------------------
// A side that takes nothing, and the other side leaving. (Only where the
// system tells that a peer has ended behind unread bytes.)

enum class Leaving { closeFrameThenFin, fin, reset };

const char* nameOf(Leaving how) {
    switch (how) {
    case Leaving::closeFrameThenFin: return "close frame, then FIN";
    case Leaving::fin: return "FIN";
    case Leaving::reset: return "reset";
    }
    return "";
}

// Ends `socket` as `how` says, after its close frame, if any, was sent.
void leave(tcp::socket& socket, Leaving how) {
    boost::system::error_code ignored;
    if (how == Leaving::reset) {
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    } else {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
}

// Writes `bytes` to `socket` on a thread of its own, for at most 60 s;
// `done` once written. The socket is made non-blocking first, so that a
// close or a reader on another thread cannot leave the write hanging.
std::thread writeInBackground(tcp::socket& socket, const std::string& bytes, std::atomic<bool>& done) {
    socket.non_blocking(true);
    return std::thread([&socket, &bytes, &done] {
        std::size_t at = 0;
        auto until = std::chrono::steady_clock::now() + 60s;
        while (at < bytes.size() && std::chrono::steady_clock::now() < until) {
            boost::system::error_code ec;
            at += socket.write_some(asio::buffer(bytes.data() + at, bytes.size() - at), ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (ec) return;
        }
        done = at == bytes.size();
    });
}

// Whether everything written to `socket` has reached its peer's system (its
// end can follow only then), within `limit`.
bool allTaken(tcp::socket& socket, const std::atomic<bool>& written, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto left = unacknowledgedBytes(socket);
        if (written && left && *left == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Polls until `socket`'s peer (the bridge) has ended the connection, or
// `limit` passes; how long that took, or nothing. Nothing is read, so the
// bridge gets no room from this.
std::optional<std::chrono::steady_clock::duration> timeUntilBridgeEnds(tcp::socket& socket,
                                                                       std::chrono::seconds limit) {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
        if (peerHasEnded(socket)) return std::chrono::steady_clock::now() - start;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Gives the bridge's socket `fd` a receive queue of `size` once the bridge
// has fixed its own (it does so as it starts), so that what a peer sent
// before its end fits there and the end arrives behind it.
void enlargeBridgeReceiveQueue(int fd, int size) {
    for (int i = 0; i < 200; ++i) {
        int current = 0;
        socklen_t length = sizeof current;
        if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &length) == 0 &&
            current == 2 * static_cast<int>(bridgeSocketBufferSize))  // the system reports twice the size set
            break;
        std::this_thread::sleep_for(10ms);
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// A browser that ends while the destination floods it, with a message to it
// half written (see the test of that above), and never reads again: the message it is owed
// cannot be finished, and its connection is cut once the bridge's end limit
// has passed, rather than left waiting for a reader that never comes.
TEST(RelayEnd, ABrowserThatEndsWithAMessageHalfWrittenAndNeverReadsIsCutAfterTheEndLimit) {
    BridgeUnderTest bridge({.smallBuffers = true});
    // So little room that the rest of the message cannot reach the browser.
    bridge.browser.set_option(tcp::socket::receive_buffer_size(4096));
    std::atomic<bool> stop{false};
    auto destinationSends = keepSending(bridge.destination, tailBytes(65536, 7), stop);
    std::this_thread::sleep_for(300ms);
    boost::system::error_code ignored;
    bridge.browser.shutdown(tcp::socket::shutdown_send, ignored);
    auto cut = timeUntilBridgeEnds(bridge.browser, 30s);
    stop = true;
    destinationSends.join();
    EXPECT_TRUE(cut) << "the browser's connection was left open";
}

// The browser sends a message far larger than the way to the destination
// holds, then leaves; the destination never reads. The bridge gives the
// destination its time to take the rest, then closes both connections.
TEST(RelayEnd, ABrowserThatLeavesEndsTheBridgeAfterTheDestinationHadItsTimeToTakeTheRest) {
    for (Leaving how : {Leaving::closeFrameThenFin, Leaving::fin, Leaving::reset}) {
        SCOPED_TRACE(nameOf(how));
        BridgeUnderTest bridge({.smallBuffers = true, .startNow = false});
        // Little room on the way to the destination; room for the whole
        // message on the bridge's side, so that the browser's end, which
        // follows it, arrives.
        bridge.destination.set_option(tcp::socket::receive_buffer_size(65536));
        const int browserSide = bridge.browserSide.native_handle();
        const auto before = countsNow();
        bridge.start();
        enlargeBridgeReceiveQueue(browserSide, 8 << 20);
        std::string frames = fragmentedMessage(2, testing::patternBytes(4 << 20, 51), 16384);
        if (how == Leaving::closeFrameThenFin) frames += testing::clientFrame(8, std::string("\x03\xe9", 2));
        std::atomic<bool> written{false};
        std::thread browserSends = writeInBackground(bridge.browser, frames, written);
        bool taken = allTaken(bridge.browser, written, 20s);
        if (!taken) bridge.browser.close();  // ends the write
        browserSends.join();
        if (!taken) GTEST_SKIP() << "this system's buffers do not hold the message";
        leave(bridge.browser, how);
        auto ended = timeUntilBridgeEnds(bridge.destination, 30s);
        ASSERT_TRUE(ended) << "the destination's connection stayed open";
        EXPECT_GE(*ended, bridgeEndTimeLimit) << "the destination was not given its time";
        EXPECT_TRUE(testing::endedOnceAs(before, Counter::endStalledGivenUp));
        if (how != Leaving::reset) {
            auto rest = readUntilEnd(bridge.browser, 10s);
            EXPECT_TRUE(rest) << "the browser's connection stayed open";
        }
    }
}

// The mirror: the destination sends far more than the way to the browser
// holds, then leaves; the browser never reads. The browser has its time,
// then both connections are closed.
TEST(RelayEnd, ADestinationThatLeavesEndsTheBridgeAfterTheBrowserHadItsTimeToTakeTheRest) {
    for (Leaving how : {Leaving::fin, Leaving::reset}) {
        SCOPED_TRACE(nameOf(how));
        BridgeUnderTest bridge({.smallBuffers = true, .startNow = false});
        const int destinationSide = bridge.destinationSide.native_handle();
        const auto before = countsNow();
        bridge.start();
        enlargeBridgeReceiveQueue(destinationSide, 8 << 20);
        std::string sent = testing::patternBytes(4 << 20, 52);
        std::atomic<bool> written{false};
        std::thread destinationSends = writeInBackground(bridge.destination, sent, written);
        bool taken = allTaken(bridge.destination, written, 20s);
        if (!taken) bridge.destination.close();
        destinationSends.join();
        if (!taken) GTEST_SKIP() << "this system's buffers do not hold the bytes";
        leave(bridge.destination, how);
        auto ended = timeUntilBridgeEnds(bridge.browser, 30s);
        ASSERT_TRUE(ended) << "the browser's connection stayed open";
        EXPECT_GE(*ended, bridgeEndTimeLimit) << "the browser was not given its time";
        EXPECT_TRUE(testing::endedOnceAs(before, Counter::endStalledGivenUp));
    }
}

// One side sends far more than the way to the other holds, and the other
// does not read for longer than a side whose peer has ended would be given;
// both are still there, so nothing is cut: once it reads, it gets every byte.
TEST(RelayEnd, ASideThatDoesNotReadButWhosePeerIsStillThereIsNeverCut) {
    for (bool towardsDestination : {true, false}) {
        SCOPED_TRACE(towardsDestination ? "the destination does not read" : "the browser does not read");
        BridgeUnderTest bridge({.smallBuffers = true});
        std::string sent = testing::patternBytes(4 << 20, towardsDestination ? 53 : 54);
        std::string frames = towardsDestination ? fragmentedMessage(2, sent, 16384) : sent;
        std::atomic<bool> written{false};
        std::thread sends =
            writeInBackground(towardsDestination ? bridge.browser : bridge.destination, frames, written);
        std::this_thread::sleep_for(bridgeEndTimeLimit + 2 * stallCheckInterval);
        EXPECT_FALSE(peerHasEnded(bridge.browser)) << "the browser was cut";
        EXPECT_FALSE(peerHasEnded(bridge.destination)) << "the destination was cut";
        std::string received;
        if (towardsDestination) {
            received = readUpTo(bridge.destination, sent.size(), 30s);
        } else {
            std::string frames;
            readPayloadsUntil(bridge.browser, frames, sent.size());
            auto stream = readStream(frames);
            EXPECT_TRUE(stream.wellFormed);
            received = stream.data;
        }
        sends.join();
        EXPECT_TRUE(written);
        ASSERT_EQ(received.size(), sent.size());
        EXPECT_TRUE(received == sent);
    }
}
#endif

} // namespace
} // namespace skarnveld
