// What the operator's counters make of each outcome: the server with the
// program's handler on loopback, one scripted outcome at a time played to
// its end, and the change of every counter compared with what that outcome
// must count, so that an outcome counted under a wrong kind, or twice, fails
// as surely as one not counted.

#include "base/counters.hpp"
#include "front/front_door.hpp"

#include "support/counts.hpp"
#include "support/live_server.hpp"
#include "support/raw_client.hpp"
#include "support/tcp_peers.hpp"
#include "support/test_bytes.hpp"
#include "support/temp_folder.hpp"
#include "support/ws_frames.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace skarnveld::testing {
namespace {

using namespace std::chrono_literals;

// The counters an outcome moves, by how much; every other stays as it was.
using Deltas = std::map<Counter, std::uint64_t>;

// Unfinished heads of the plain server share this much: one head of 700 KB
// takes it over alone, one whose field is too long does not.
constexpr std::size_t smallHeadBudget = 600 * 1024;

// The next frame from the program; nothing when it does not come.
std::optional<ServerFrame> readFrame(RawClient& client) {
    auto head = client.readExactly(2);
    if (!head) return std::nullopt;
    std::size_t lengthBytes = (*head)[1] == 126 ? 2 : (*head)[1] == 127 ? 8 : 0;
    auto length = client.readExactly(lengthBytes);
    if (!length) return std::nullopt;
    std::uint64_t payloadSize = lengthBytes == 0 ? static_cast<std::uint8_t>((*head)[1]) : 0;
    for (char byte : *length) payloadSize = payloadSize << 8 | static_cast<std::uint8_t>(byte);
    auto payload = client.readExactly(payloadSize, 10s);
    if (!payload) return std::nullopt;
    std::size_t used = 0;
    return parseServerFrame(*head + *length + *payload, used);
}

// The payloads of the program's binary frames until they hold `size` bytes;
// nothing when anything else comes first.
std::optional<std::string> readPayloads(RawClient& client, std::size_t size) {
    std::string joined;
    while (joined.size() < size) {
        auto frame = readFrame(client);
        if (!frame || frame->opcode != 2) return std::nullopt;
        joined += frame->payload;
    }
    return joined;
}

// A request head of about `bytes` bytes, without its blank line.
std::string filledHead(std::size_t bytes) {
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
    while (head.size() < bytes) head += "X-Fill: " + std::string(990, 'f') + "\r\n";
    return head;
}

class CountedOutcomes : public ::testing::Test {
protected:
    // A bridge to `destinationPort` opened on the plain server: the 101 is in.
    std::unique_ptr<RawClient> openBridge(int destinationPort) {
        auto browser = std::make_unique<RawClient>("127.0.0.1", plain.port());
        EXPECT_TRUE(browser->send(upgradeRequest(bridgePath(destinationPort))));
        auto head = browser->readHead();
        EXPECT_TRUE(head && !upgradeRefusal(*head)) << (head ? *head : "no reply");
        return browser;
    }
    // One request on a connection of its own; its status, or 0.
    static int statusFor(int port, const std::string& request) {
        RawClient client("127.0.0.1", port);
        if (!client.send(request)) return 0;
        auto head = client.readHead();
        return head ? statusOf(*head) : 0;
    }

    // The browser sends `message`, the echo sends it back.
    static void echoed(RawClient& browser, const std::string& message) {
        ASSERT_TRUE(browser.send(clientFrame(2, message)));
        auto back = readPayloads(browser, message.size());
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == message);
    }

    OnceLog quiet{[](const std::string&) {}};
    TempFolder page;
    FrontDoorSettings plainSettings;
    FrontDoorSettings pageSettings;
    // The plain server's own port is the one listener its bridges may not dial.
    LiveServer plain{[this](int port) {
                         plainSettings.ownListener.port = static_cast<std::uint16_t>(port);
                         plainSettings.allowList = {"127.0.0.1"};
                         return makeRequestHandler(plainSettings, quiet);
                     },
                     2, smallHeadBudget};
    LiveServer withPage{[this](int) {
                            page.write("index.html", "<p>the game</p>\n");
                            page.write("rules.txt", "no rules\n");
                            pageSettings.staticRoot = page.path().string();
                            return makeRequestHandler(pageSettings, quiet);
                        },
                        2, headBudgetBytes};

    TcpServer echo{echoHandler()};
    TcpServer endsAfterABC{sendThenCloseHandler("abc")};
    // Long enough for reads of the whole buffer: spliced where the system
    // splices, else copied through the bridge's buffer.
    static constexpr std::size_t longStream = 300'000;
    TcpServer endsAfterALongStream{sendThenCloseHandler(std::string(longStream, 's'))};
    // Resets its connection once the first byte has come.
    TcpServer resets{[](NativeSocket fd) {
        char byte;
        if (receiveSome(fd, &byte, 1) != 1) return;
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    }};
    Fd refusing = boundLoopback(AF_INET);
};

TEST_F(CountedOutcomes, EachOutcomeCountsWhatItMustAndNothingElse) {
    ASSERT_TRUE(echo.listening() && endsAfterABC.listening() && endsAfterALongStream.listening() &&
                resets.listening() && refusing.valid());
    using C = Counter;
    struct Row {
        const char* outcome;
        std::function<void()> play;  // returns once the outcome has been seen to its end
        Deltas counts;
    } rows[] = {
        // Requests answered.
        {"the health check", [&] { EXPECT_EQ(statusFor(plain.port(), "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"), 200); },
         {{C::requestsAnswered, 1}}},
        {"the server's own OPTIONS *",
         [&] { EXPECT_EQ(statusFor(plain.port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"), 200); },
         {{C::requestsAnswered, 1}}},
        {"the game page", [&] { EXPECT_EQ(statusFor(withPage.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 200); },
         {{C::requestsAnswered, 1}}},

        // Refusals, each under its status.
        {"no HTTP at all", [&] { EXPECT_EQ(statusFor(plain.port(), "\x01\x02 what\r\n\r\n"), 400); },
         {{C::requestsAnswered, 1}, {C::refused400, 1}}},
        {"no Host", [&] { EXPECT_EQ(statusFor(plain.port(), "GET /ping HTTP/1.1\r\n\r\n"), 400); },
         {{C::requestsAnswered, 1}, {C::refused400, 1}}},
        {"an upgrade to no destination", [&] { EXPECT_EQ(statusFor(plain.port(), upgradeRequest("/nowhere")), 400); },
         {{C::requestsAnswered, 1}, {C::refused400, 1}}},
        {"an upgrade without its key",
         [&] {
             EXPECT_EQ(statusFor(plain.port(), "GET " + bridgePath(echo.port()) +
                                                   " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: "
                                                   "websocket\r\nSec-WebSocket-Version: 13\r\n\r\n"),
                       400);
         },
         {{C::requestsAnswered, 1}, {C::refused400, 1}}},
        {"a destination not allowed",
         [&] { EXPECT_EQ(statusFor(plain.port(), upgradeRequest("/to/127.0.0.2:80")), 403); },
         {{C::requestsAnswered, 1}, {C::refused403, 1}}},
        {"a page not there",
         [&] { EXPECT_EQ(statusFor(withPage.port(), "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"), 404); },
         {{C::requestsAnswered, 1}, {C::refused404, 1}}},
        {"no upgrade and no page", [&] { EXPECT_EQ(statusFor(plain.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 426); },
         {{C::requestsAnswered, 1}, {C::refused426, 1}}},
        {"a field too long",
         [&] {
             EXPECT_EQ(statusFor(plain.port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(65534, 'v') +
                                                   "\r\n\r\n"),
                       431);
         },
         {{C::requestsAnswered, 1}, {C::refused431HeadLimit, 1}}},
        {"a head too large",
         [&] { EXPECT_EQ(statusFor(withPage.port(), filledHead((1 << 20) + 4096) + "\r\n"), 431); },
         {{C::requestsAnswered, 1}, {C::refused431HeadLimit, 1}}},
        {"a head shed to keep the heads within their budget",
         [&] { EXPECT_EQ(statusFor(plain.port(), filledHead(700'000)), 431); },
         {{C::requestsAnswered, 1}, {C::refused431HeadBudget, 1}}},
        {"an upgrade that is not a GET",
         [&] {
             std::string request = upgradeRequest(bridgePath(echo.port()));
             request.replace(0, 3, "PUT");
             EXPECT_EQ(statusFor(plain.port(), request), 405);
         },
         {{C::requestsAnswered, 1}, {C::refusedOther, 1}}},
        {"a range past the file's end",
         [&] {
             EXPECT_EQ(statusFor(withPage.port(), "GET /rules.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=9999-\r\n\r\n"),
                       416);
         },
         {{C::requestsAnswered, 1}, {C::refusedOther, 1}}},

        // Dials that fail: the 101 went out, then the WebSocket is closed.
        {"a destination that refuses",
         [&] {
             auto browser = openBridge(localPort(refusing.get()));
             EXPECT_TRUE(browser->closedWithin(10s));
         },
         {{C::requestsAnswered, 1}, {C::dialRefused, 1}}},
        {"a destination that is this listener",
         [&] {
             auto browser = openBridge(plain.port());
             EXPECT_TRUE(browser->closedWithin(10s));
         },
         {{C::requestsAnswered, 1}, {C::dialOwnListener, 1}}},

        // Bridges, each ended another way.
        {"the browser's close frame",
         [&] {
             auto browser = openBridge(echo.port());
             echoed(*browser, "hello");
             ASSERT_TRUE(browser->send(clientFrame(8, std::string("\x03\xe8", 2))));
             auto echoedClose = readFrame(*browser);
             EXPECT_TRUE(echoedClose && echoedClose->opcode == 8);
             EXPECT_TRUE(browser->closedWithin(10s));
         },
         {{C::requestsAnswered, 1}, {C::bridgesOpened, 1}, {C::bytesToDestination, 5}, {C::bytesToBrowser, 5},
          {C::endBrowserClosed, 1}}},
        {"long messages each way",
         [&] {
             auto browser = openBridge(echo.port());
             // In pieces towards the destination, one message per read back.
             echoed(*browser, patternBytes(200'000, 7));
             ASSERT_TRUE(browser->send(clientFrame(8, std::string("\x03\xe8", 2))));
             EXPECT_TRUE(browser->closedWithin(10s));
         },
         {{C::requestsAnswered, 1}, {C::bridgesOpened, 1}, {C::bytesToDestination, 200'000},
          {C::bytesToBrowser, 200'000}, {C::endBrowserClosed, 1}}},
        {"a long stream from the destination, then its end",
         [&] {
             auto browser = openBridge(endsAfterALongStream.port());
             auto stream = readPayloads(*browser, longStream);
             EXPECT_TRUE(stream && *stream == std::string(longStream, 's'));
             EXPECT_TRUE(browser->closedWithin(10s));
         },
         {{C::requestsAnswered, 1}, {C::bridgesOpened, 1}, {C::bytesToBrowser, longStream},
          {C::endDestinationClosed, 1}}},
        {"the browser's connection ends",
         [&] {
             auto browser = openBridge(echo.port());
             echoed(*browser, "hi");
             browser->shutdownSend();
             EXPECT_TRUE(browser->closedWithin(10s));
         },
         {{C::requestsAnswered, 1}, {C::bridgesOpened, 1}, {C::bytesToDestination, 2}, {C::bytesToBrowser, 2},
          {C::endBrowserClosed, 1}}},
        {"the destination's stream ends",
         [&] {
             auto browser = openBridge(endsAfterABC.port());
             auto frame = readFrame(*browser);
             EXPECT_TRUE(frame && frame->payload == "abc");
             EXPECT_TRUE(browser->closedWithin(10s));
         },
         {{C::requestsAnswered, 1}, {C::bridgesOpened, 1}, {C::bytesToBrowser, 3}, {C::endDestinationClosed, 1}}},
        {"the destination resets",
         [&] {
             auto browser = openBridge(resets.port());
             ASSERT_TRUE(browser->send(clientFrame(2, "x")));
             EXPECT_TRUE(browser->closedWithin(10s));
         },
         {{C::requestsAnswered, 1}, {C::bridgesOpened, 1}, {C::bytesToDestination, 1}, {C::endDestinationClosed, 1}}},
        {"a frame with a reserved bit",
         [&] {
             auto browser = openBridge(echo.port());
             ASSERT_TRUE(browser->send(clientFrame(2, "x", true, 0x37fa213d, true, 0x40)));
             EXPECT_TRUE(browser->closedWithin(10s));
         },
         {{C::requestsAnswered, 1}, {C::bridgesOpened, 1}, {C::endProtocolError, 1}}},
        {"a frame longer than any may be",
         [&] {
             auto browser = openBridge(echo.port());
             ASSERT_TRUE(browser->send(std::string("\x82\xff\x80\0\0\0\0\0\0\0\x37\xfa\x21\x3d", 14)));
             EXPECT_TRUE(browser->closedWithin(10s));
         },
         {{C::requestsAnswered, 1}, {C::bridgesOpened, 1}, {C::endProtocolError, 1}}},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.outcome);
        const auto openAtStart = bridgesOpen().now;
        const auto before = countsNow();
        row.play();
        // A bridge counts its end, and everything else, before its state
        // goes; the state goes last of all it holds.
        for (int i = 0; i < 2000 && bridgesOpen().now != openAtStart; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(bridgesOpen().now, openAtStart) << "the outcome's bridge is still open";
        const auto after = countsNow();
        for (std::size_t i = 0; i < counterKinds; ++i) {
            const auto counter = static_cast<Counter>(i);
            const auto expected = row.counts.contains(counter) ? row.counts.at(counter) : 0;
            EXPECT_EQ(after[counter] - before[counter], expected) << nameOf(counter);
        }
    }
}

} // namespace
} // namespace skarnveld::testing
