// The running program as a bridge: WebSocket clients on one side, small TCP
// servers of the test's own on the other, everything on loopback.

#include "relay/name_lookups.hpp"
#include "support/burst_trial.hpp"
#include "support/child_process.hpp"
#include "support/log_lines.hpp"
#include "support/name_server_standin.hpp"
#include "support/processors.hpp"
#include "support/raw_client.hpp"
#include "support/tcp_peers.hpp"
#include "support/temp_folder.hpp"
#include "support/ws_frames.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace skarnveld::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint8_t opText = 0x1, opBinary = 0x2, opClose = 0x8, opPing = 0x9, opPong = 0xA;

const std::string switchingProtocols =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: " +
    std::string(sampleAccept) + "\r\n\r\n";

std::string to(std::string_view host, int port) { return "/to/" + std::string(host) + ":" + std::to_string(port); }
std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

// The browser's end of a bridge: a plain socket that speaks frames.
class Browser {
public:
    explicit Browser(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd_.valid() && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fd_.reset();
    }

    bool connected() const { return fd_.valid(); }
    bool send(std::string_view bytes) { return sendAll(fd_.get(), bytes); }

    // The response head, blank line included; nothing on time-out or end.
    std::optional<std::string> readHead(milliseconds limit = seconds(5)) {
        auto deadline = Clock::now() + limit;
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (readMore(deadline) != Read::more) return std::nullopt;
        std::string head = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        return head;
    }

    // The next whole frame; nothing on time-out or end.
    std::optional<ServerFrame> readFrame(Clock::time_point deadline) {
        for (;;) {
            std::size_t used = 0;
            if (auto frame = parseServerFrame(pending_, used)) {
                pending_.erase(0, used);
                return frame;
            }
            if (readMore(deadline) != Read::more) return std::nullopt;
        }
    }

    // Frames until their payloads add up to `size` bytes, or fewer on
    // time-out or end.
    std::vector<ServerFrame> readFramesTotalling(std::size_t size, milliseconds limit = seconds(10)) {
        auto deadline = Clock::now() + limit;
        std::vector<ServerFrame> frames;
        std::size_t total = 0;
        while (total < size) {
            auto frame = readFrame(deadline);
            if (!frame) break;
            total += frame->payload.size();
            frames.push_back(std::move(*frame));
        }
        return frames;
    }

    // Whether the connection ends within `limit`; every byte not yet
    // taken as a frame lands in `rest`.
    bool endsWithin(milliseconds limit, std::string& rest) {
        auto deadline = Clock::now() + limit;
        Read result;
        while ((result = readMore(deadline)) == Read::more) {}
        rest = std::exchange(pending_, {});
        return result == Read::ended;
    }

    // Whether neither a byte nor the end comes within `limit`.
    bool silentFor(milliseconds limit) { return pending_.empty() && readMore(Clock::now() + limit) == Read::timedOut; }

private:
    enum class Read { more, timedOut, ended };

    Read readMore(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Read::timedOut;
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return Read::timedOut;
        char buffer[65536];
        ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return Read::ended;  // end of stream or reset alike
        pending_.append(buffer, static_cast<std::size_t>(n));
        return Read::more;
    }

    Fd fd_;
    std::string pending_;
};

// Opens a WebSocket to `path` and checks the 101 response byte for byte;
// nothing (and a failure) when that goes wrong.
std::unique_ptr<Browser> openBridge(int port, const std::string& path, std::string_view extraFields = {}) {
    auto browser = std::make_unique<Browser>(port);
    if (!browser->connected() || !browser->send(upgradeRequest(path, extraFields))) {
        ADD_FAILURE() << "could not send the upgrade request for " << path;
        return nullptr;
    }
    auto head = browser->readHead();
    if (head != switchingProtocols) {
        ADD_FAILURE() << "upgrade to " << path << " answered with: " << head.value_or("(nothing)");
        return nullptr;
    }
    return browser;
}

// What the relay sends is always one whole binary message per frame, of 1
// to 65536 bytes, unmasked, with no reserved bit; the problems, or "".
std::string relayFrameProblems(const std::vector<ServerFrame>& frames) {
    std::string problems;
    int shown = 0;
    for (std::size_t i = 0; i < frames.size() && shown < 5; ++i) {
        const auto& f = frames[i];
        if (f.fin && f.rsv == 0 && f.opcode == opBinary && !f.masked && !f.payload.empty() &&
            f.payload.size() <= 65536)
            continue;
        problems += "frame " + std::to_string(i) + ": fin " + std::to_string(f.fin) + " rsv " +
                    std::to_string(f.rsv) + " opcode " + std::to_string(f.opcode) + " masked " +
                    std::to_string(f.masked) + " size " + std::to_string(f.payload.size()) + "\n";
        ++shown;
    }
    return problems;
}

std::string joined(const std::vector<ServerFrame>& frames) {
    std::string bytes;
    for (const auto& f : frames) bytes += f.payload;
    return bytes;
}

// Sends `bytes` as one binary message and expects exactly them back as
// relay frames (an echo server behind the bridge).
void expectEcho(Browser& browser, const std::string& bytes) {
    ASSERT_TRUE(browser.send(clientFrame(opBinary, bytes)));
    auto frames = browser.readFramesTotalling(bytes.size());
    EXPECT_EQ(relayFrameProblems(frames), "");
    std::string back = joined(frames);
    ASSERT_EQ(back.size(), bytes.size());
    EXPECT_TRUE(back == bytes) << "the bytes came back changed";
}

// The lines logged after start-up, time stamps removed (each must have
// one); first waits `settle` for lines still under way.
std::vector<std::string> eventLines(ChildProcess& program, milliseconds settle = milliseconds(200)) {
    program.drain(settle);
    return messagesAfterStartUp(program.stderrText());
}

// The failure line for `port` of 127.0.0.1 whose message names `cause`.
bool isFailureLine(const std::string& line, int port, const std::string& cause) {
    const std::string prefix = "-> " + address(port) + " FAILED: ";
    return line.rfind(prefix, 0) == 0 && line.find(cause, prefix.size()) != std::string::npos;
}

// One program per test: the once-only log starts empty each time.
class ProgramBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = startProgram({"-listen", "127.0.0.1", "-port", "0", "-www", "off"});
        ASSERT_NE(program_, nullptr) << "the program did not start";
        port_ = program_->relayPort().value_or(0);
        ASSERT_GT(port_, 0);
    }

    std::unique_ptr<Browser> open(const std::string& path, std::string_view extraFields = {}) {
        return openBridge(port_, path, extraFields);
    }
    std::vector<std::string> events() { return eventLines(*program_); }

    std::unique_ptr<ChildProcess> program_;
    int port_ = 0;
};

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Bytes both ways.

TEST_F(ProgramBridgeTest, PayloadsComeBackByteExactThroughAnEchoServer) {
    TcpServer echo(echoHandler());
    ASSERT_TRUE(echo.listening());
    auto browser = open(to("127.0.0.1", echo.port()));
    ASSERT_NE(browser, nullptr);
    // The empty message comes first: had it written anything, the next
    // echo would show it.
    for (std::size_t size : {0u, 1u, 125u, 126u, 65535u, 65536u, 65537u, 70000u, 3u * 1024 * 1024 + 7}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        expectEcho(*browser, patternBytes(size, static_cast<std::uint32_t>(size)));
    }
    EXPECT_TRUE(browser->silentFor(milliseconds(200))) << "more came back than was sent, or the bridge ended";
    EXPECT_EQ(events(), Lines{"-> " + address(echo.port())});
}

TEST_F(ProgramBridgeTest, BurstOverOneBufferArrivesAsSeveralBinaryMessages) {
    const std::string burst = patternBytes(300000, 7);
    TcpServer server(sendThenWaitHandler(burst));
    ASSERT_TRUE(server.listening());
    auto browser = open(to("127.0.0.1", server.port()));
    ASSERT_NE(browser, nullptr);
    auto frames = browser->readFramesTotalling(burst.size());
    EXPECT_EQ(relayFrameProblems(frames), "");
    EXPECT_GE(frames.size(), 5u);  // 300000 bytes in pieces of at most 65536
    EXPECT_TRUE(joined(frames) == burst) << "the burst arrived changed";
    // The server goes on waiting, and so does the bridge.
    EXPECT_TRUE(browser->silentFor(milliseconds(300)));
}

TEST_F(ProgramBridgeTest, MessagesSentDuringTheDialArriveInOrderAsTheirBytes) {
    Recorder recorder;
    TcpServer server(recorder.handler());
    ASSERT_TRUE(server.listening());
    // A name to resolve gives the messages a head start on the dial.
    auto browser = open(to("localhost", server.port()));
    ASSERT_NE(browser, nullptr);
    struct Message {
        std::uint8_t opcode;
        std::string payload;
    } messages[] = {
        {opBinary, "first"},
        {opText, "zweite Nachricht \xe2\x80\x94 \xe2\x9c\x93"},  // text: its UTF-8 bytes as they are
        {opBinary, ""},
        {opText, ""},
        {opBinary, patternBytes(1024 * 1024, 1)},
        {opBinary, patternBytes(70000, 2)},
        {opText, "last"},
    };
    std::string wire, expected;
    for (const auto& m : messages) {
        wire += clientFrame(m.opcode, m.payload);
        expected += m.payload;
        // A ping among them is answered, but only once the relay reads.
        if (m.payload == "first") wire += clientFrame(opPing, "still there?");
    }
    ASSERT_TRUE(browser->send(wire));
    std::string received = recorder.waitForBytes(expected.size(), seconds(10));
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the destination got the bytes changed or out of order";
    auto pong = browser->readFrame(Clock::now() + seconds(3));
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, opPong);
    EXPECT_EQ(pong->payload, "still there?");
    EXPECT_EQ(events(), Lines{"-> localhost:" + std::to_string(server.port())});
}

// ---------------------------------------------------------------------------
// How a bridge ends.

TEST_F(ProgramBridgeTest, DestinationEndingClosesTheBrowserWithoutCloseFrame) {
    Lines expected;
    for (std::size_t size : {0u, 3u, 100000u}) {
        SCOPED_TRACE(std::to_string(size) + " bytes before the end");
        const std::string bytes = patternBytes(size, 11);
        TcpServer server(sendThenCloseHandler(bytes));
        ASSERT_TRUE(server.listening());
        auto browser = open(to("127.0.0.1", server.port()));
        ASSERT_NE(browser, nullptr);
        auto frames = browser->readFramesTotalling(size);
        EXPECT_EQ(relayFrameProblems(frames), "");
        EXPECT_TRUE(joined(frames) == bytes) << "the bytes before the end arrived changed";
        std::string rest;
        EXPECT_TRUE(browser->endsWithin(seconds(3), rest));
        EXPECT_EQ(rest, "") << "something (a close frame?) came after the data";
        expected.push_back("-> " + address(server.port()));
    }
    EXPECT_EQ(events(), expected);
}

// ---------------------------------------------------------------------------
// Both directions at full speed at once.

// The browser sends one large message in one burst, then ends (a close
// frame, or its connection's end), while its destination floods it and it
// reads all that comes. Both of the program's directions then have work at
// every moment; the program runs on one processor and its peers on the
// others, so that the peers are never the slower side. The message must
// reach the destination whole, and the bridge must end.
TEST(ProgramBothWaysTest, ABurstFromTheBrowserGetsThroughWhileItsDestinationFloods) {
    const auto split = splitProcessors();
    if (!split) GTEST_SKIP() << "needs a processor for the peers";
    ChildOptions alone;
    alone.processor = split->program;
    ChildProcess program(programBinary(), {"-listen", "127.0.0.1", "-port", "0", "-www", "off"}, alone);
    ASSERT_TRUE(program.waitForStderr(" up — ctrl-c to stop")) << program.stderrText();
    int port = program.relayPort().value_or(0);
    ASSERT_GT(port, 0);
    RunningAsPeers peersElsewhere(*split);
    ASSERT_TRUE(peersElsewhere.moved()) << "the peers could not be kept off the program's processor";
    const std::string message = patternBytes(1 << 20, 9);
    for (int trial = 0; trial < 40; ++trial) {
        bool withCloseFrame = trial % 2 == 0;
        auto outcome = burstWhileFlooded(port, message, withCloseFrame, seconds(10));
        ASSERT_TRUE(outcome.delivered()) << "trial " << trial << (withCloseFrame ? ", ended by a close frame: " : ", ended by a FIN: ")
                                         << outcome.describe(message.size()) << " within 10 s";
    }
}

TEST_F(ProgramBridgeTest, BrowserCloseIsAnsweredAndTheDestinationSeesTheEnd) {
    Recorder recorder;
    TcpServer server(recorder.handler());
    ASSERT_TRUE(server.listening());
    auto browser = open(to("127.0.0.1", server.port()));
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(browser->send(clientFrame(opBinary, "payload")));
    ASSERT_EQ(recorder.waitForBytes(7, seconds(5)), "payload");

    ASSERT_TRUE(browser->send(clientFrame(opClose, std::string("\x03\xe8", 2))));
    std::string rest;
    EXPECT_TRUE(browser->endsWithin(seconds(3), rest));
    EXPECT_EQ(rest, std::string("\x88\x02\x03\xe8", 4));
    EXPECT_TRUE(recorder.waitForEnd(seconds(3))) << "the destination's connection stayed open";
    EXPECT_EQ(recorder.waitForBytes(8, milliseconds(0)), "payload");
    EXPECT_EQ(events(), Lines{"-> " + address(server.port())});
}

// ---------------------------------------------------------------------------
// Dialling and its log lines.

TEST_F(ProgramBridgeTest, AddressIsLoggedOnceUpAndOnceFailedPerMessage) {
    Fd refusing = boundLoopback(AF_INET);
    ASSERT_TRUE(refusing.valid());
    const int port = localPort(refusing.get());
    auto expectRefusedBridge = [&] {
        auto browser = open(to("127.0.0.1", port));
        ASSERT_NE(browser, nullptr);
        std::string rest;
        EXPECT_TRUE(browser->endsWithin(seconds(3), rest)) << "the WebSocket stayed open";
        EXPECT_EQ(rest, "") << "something (a close frame?) came before the end";
    };
    auto expectWorkingBridges = [&](Fd bound) {
        TcpServer echo(std::move(bound), echoHandler());
        ASSERT_TRUE(echo.listening());
        for (int i = 0; i < 2; ++i) {
            auto browser = open(to("127.0.0.1", port));
            ASSERT_NE(browser, nullptr);
            expectEcho(*browser, "ping " + std::to_string(i));
        }
    };

    expectRefusedBridge();
    expectRefusedBridge();
    expectWorkingBridges(std::move(refusing));
    // The same failure after a success, and a success after that: nothing new.
    refusing = boundLoopback(AF_INET, port);
    ASSERT_TRUE(refusing.valid());
    expectRefusedBridge();
    expectWorkingBridges(std::move(refusing));

    auto lines = events();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(isFailureLine(lines[0], port, "refused")) << lines[0];
    EXPECT_EQ(lines[1], "-> " + address(port));
}

// A bridge to the program's own listening address, by address or by a name
// from the hosts file, is refused like a failed dial: no second hop is made
// through the first, and the program goes on bridging.
TEST_F(ProgramBridgeTest, BridgeToItsOwnListeningAddressIsRefused) {
    const std::string why = ": refused: that is this relay's own listening address";
    for (std::string host : {"127.0.0.1", "localhost", "0.0.0.0", "127.0.0.2"}) {
        SCOPED_TRACE(host);
        auto browser = open(to(host, port_));
        ASSERT_NE(browser, nullptr);
        // What a page would send through the first hop: the next handshake.
        ASSERT_TRUE(browser->send(clientFrame(opBinary, upgradeRequest(to(host, port_)))));
        std::string rest;
        EXPECT_TRUE(browser->endsWithin(seconds(3), rest)) << "the WebSocket stayed open";
        EXPECT_EQ(rest, "") << "something (a 101 through the bridge?) came before the end";
    }
    TcpServer echo(echoHandler());
    ASSERT_TRUE(echo.listening());
    auto browser = open(to("127.0.0.1", echo.port()));
    ASSERT_NE(browser, nullptr);
    expectEcho(*browser, "still bridging");

    const std::string portText = std::to_string(port_);
    EXPECT_EQ(events(), (Lines{
                            "-> 127.0.0.1:" + portText + " FAILED: dial tcp 127.0.0.1:" + portText + why,
                            "-> localhost:" + portText + " FAILED: dial tcp localhost:" + portText + why,
                            "-> 0.0.0.0:" + portText + " FAILED: dial tcp 0.0.0.0:" + portText + why,
                            "-> 127.0.0.2:" + portText + " FAILED: dial tcp 127.0.0.2:" + portText + why,
                            "-> 127.0.0.1:" + std::to_string(echo.port()),
                        }));
}

TEST_F(ProgramBridgeTest, LogShowsTheDialAddressAsWrittenButThePortAsANumber) {
    TcpServer echo(echoHandler());
    ASSERT_TRUE(echo.listening());
    const std::string port = std::to_string(echo.port());
    // localhost is answered by the hosts file, whatever its letter case.
    const std::string paths[] = {
        "/to/127.0.0.1:000" + port, "/to/127.0.0.1:" + port, "/to/LOCALHOST:" + port,
        "/to/localhost:0" + port,   "/to/LOCALHOST:" + port,
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto browser = open(path);
        ASSERT_NE(browser, nullptr);
        expectEcho(*browser, "via " + path);
    }
    EXPECT_EQ(events(), (Lines{"-> 127.0.0.1:" + port, "-> LOCALHOST:" + port, "-> localhost:" + port}));
}

TEST_F(ProgramBridgeTest, TwoHundredBridgesAtOnceKeepTheirDataApart) {
    constexpr int count = 200;
    TcpServer echo(echoHandler());
    ASSERT_TRUE(echo.listening());
    std::vector<std::unique_ptr<Browser>> browsers;
    for (int i = 0; i < count; ++i) {
        browsers.push_back(open(to("127.0.0.1", echo.port())));
        ASSERT_NE(browsers.back(), nullptr) << "bridge " << i;
    }
    // All are open before any data moves; then every one sends, then every
    // one reads.
    auto payload = [](int i) { return patternBytes(4000 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i)); };
    for (int i = 0; i < count; ++i) ASSERT_TRUE(browsers[i]->send(clientFrame(opBinary, payload(i))));
    int intact = 0;
    for (int i = 0; i < count; ++i) {
        auto frames = browsers[i]->readFramesTotalling(payload(i).size());
        if (relayFrameProblems(frames).empty() && joined(frames) == payload(i)) ++intact;
    }
    EXPECT_EQ(intact, count);
    EXPECT_EQ(echo.accepted(), count);
    EXPECT_EQ(events(), Lines{"-> " + address(echo.port())});
}

TEST_F(ProgramBridgeTest, DestinationThatNeverAnswersIsGivenUpAfterTenSeconds) {
    // The port refuses first, then never answers: two failures with two
    // messages, so two lines.
    Fd bound = boundLoopback(AF_INET);
    ASSERT_TRUE(bound.valid());
    const int port = localPort(bound.get());
    {
        auto browser = open(to("127.0.0.1", port));
        ASSERT_NE(browser, nullptr);
        std::string rest;
        EXPECT_TRUE(browser->endsWithin(seconds(3), rest));
    }
    SilentListener silent(std::move(bound));
    if (!silent.silent())
        GTEST_SKIP() << "this kernel answers connection attempts on a full accept queue, so no local port "
                        "can be made to never answer";

    auto browser = open(to("127.0.0.1", port));
    ASSERT_NE(browser, nullptr);
    auto start = Clock::now();
    EXPECT_TRUE(browser->silentFor(milliseconds(9500))) << "the WebSocket did not stay open and silent";
    std::string rest;
    EXPECT_TRUE(browser->endsWithin(milliseconds(2500), rest)) << "the WebSocket outlived the dial limit";
    EXPECT_EQ(rest, "") << "something (a close frame?) came before the end";
    EXPECT_LT(Clock::now() - start, milliseconds(11500));

    auto lines = events();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(isFailureLine(lines[0], port, "refused")) << lines[0];
    EXPECT_TRUE(isFailureLine(lines[1], port, "i/o timeout")) << lines[1];
}

// ---------------------------------------------------------------------------
// The handshake as the bridge sees it.

TEST_F(ProgramBridgeTest, SwitchingProtocolsHasNoCrossOriginField) {
    TcpServer echo(echoHandler());
    ASSERT_TRUE(echo.listening());
    Browser browser(port_);
    ASSERT_TRUE(browser.connected());
    // An Origin of any site is accepted.
    ASSERT_TRUE(browser.send(upgradeRequest(to("127.0.0.1", echo.port()), "Origin: http://game.example\r\n")));
    auto head = browser.readHead();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(statusOf(*head), 101) << *head;
    EXPECT_EQ(headerValue(*head, "Access-Control-Allow-Origin"), std::nullopt) << *head;
    EXPECT_EQ(*head, switchingProtocols);
    expectEcho(browser, "hello");
}

TEST_F(ProgramBridgeTest, RefusedHandshakesAreLoggedAndDialNothing) {
    Recorder recorder;
    TcpServer server(recorder.handler());
    ASSERT_TRUE(server.listening());
    const std::string path = to("127.0.0.1", server.port());

    // Frame bytes in the same write as the request: no answer at all.
    Browser early(port_);
    ASSERT_TRUE(early.connected());
    ASSERT_TRUE(early.send(upgradeRequest(path) + clientFrame(opBinary, "too early")));
    std::string rest;
    EXPECT_TRUE(early.endsWithin(seconds(3), rest));
    EXPECT_EQ(rest, "");
    // The line follows the close; it must be out before the next one.
    EXPECT_TRUE(program_->waitForStderr("before handshake is complete\n", seconds(5)));

    RawClient post("127.0.0.1", port_);
    ASSERT_TRUE(post.connected());
    ASSERT_TRUE(post.send("POST" + upgradeRequest(path).substr(3)));
    auto reply = post.readResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(statusOf(*reply), 405) << *reply;
    EXPECT_EQ(bodyOf(*reply), "Method Not Allowed\n");
    EXPECT_EQ(headerValue(*reply, "Sec-Websocket-Version"), "13");

    EXPECT_EQ(events(), (Lines{
                            "upgrade failed: websocket: client sent data before handshake is complete",
                            "upgrade failed: websocket: the client is not using the websocket protocol: "
                            "request method is not GET",
                        }));
    EXPECT_EQ(server.accepted(), 0);
}

// ---------------------------------------------------------------------------
// The program with files of its own in place of the machine's.

// The program (on 127.0.0.1, any port, no page) in a mount namespace of its
// own, where each (file, place) of `files` covers the machine's file at
// place; the machine's files stay as they are. Nothing, with `skip` set to
// why, where such a namespace cannot be made here; nothing with `skip`
// empty (and a failure) when the program did not start.
std::unique_ptr<ChildProcess> startWithOwnFiles(const std::vector<std::pair<std::string, std::string>>& files,
                                                std::string& skip) {
    if (::geteuid() != 0) {
        skip = "a mount namespace needs root here";
        return nullptr;
    }
    if (::access("/usr/bin/unshare", X_OK) != 0) {
        skip = "no unshare to make a mount namespace with";
        return nullptr;
    }
    // The files come as the script's arguments $0, $1, ..., the program last;
    // each mount is checked before the program starts.
    std::string script;
    std::vector<std::string> words = {"--mount", "--propagation", "private", "/bin/sh", "-c", ""};
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string arg = "\"$" + std::to_string(i) + "\"";
        script += "mount --bind " + arg + " " + files[i].second + " && cmp -s " + arg + " " + files[i].second + " && ";
        words.push_back(files[i].first);
    }
    script += "exec \"$" + std::to_string(files.size()) + "\" -listen 127.0.0.1 -port 0 -www off";
    words[5] = script;
    words.push_back(programBinary());
    auto program = std::make_unique<ChildProcess>("/usr/bin/unshare", words);
    if (!program->waitForStderr(" up — ctrl-c to stop")) {
        const std::string& err = program->stderrText();
        if (err.rfind("unshare: ", 0) == 0 || err.rfind("mount: ", 0) == 0)
            skip = "no private mount namespace here: " + err;
        else
            ADD_FAILURE() << "the program did not start: " << err;
        return nullptr;
    }
    return program;
}

// ---------------------------------------------------------------------------
// A name with both families, the first of which refuses.

// The program in a mount namespace of its own, where /etc/hosts lists
// localhost as ::1 first and 127.0.0.1 second; the machine's file stays as
// it is.
TEST(ProgramBridgeHostsTest, LocalhostFallsBackToIpv4WhenIpv6Refuses) {
    TempFolder folder;
    const std::string hosts = folder.write("hosts", "::1 localhost\n127.0.0.1 localhost\n").string();

    // Both servers on one port number, each with its own greeting.
    TcpServer four(sendThenWaitHandler("four"));
    ASSERT_TRUE(four.listening());
    const int port = four.port();
    Fd six = boundLoopback(AF_INET6, port);
    ASSERT_TRUE(six.valid()) << "[::1]:" << port << " is taken";

    std::string skip;
    auto started = startWithOwnFiles({{hosts, "/etc/hosts"}}, skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_NE(started, nullptr);
    ChildProcess& program = *started;
    const int relayPort = program.relayPort().value_or(0);
    ASSERT_GT(relayPort, 0);

    // [::1] refuses, so 127.0.0.1 answers.
    {
        auto browser = openBridge(relayPort, to("localhost", port));
        ASSERT_NE(browser, nullptr);
        auto frames = browser->readFramesTotalling(4, seconds(5));
        EXPECT_EQ(joined(frames), "four");
    }
    // [::1] listening now answers first: the resolver's order is ::1 first,
    // so the bridge above did fall back.
    TcpServer sixServer(std::move(six), sendThenWaitHandler("six"));
    ASSERT_TRUE(sixServer.listening());
    {
        auto browser = openBridge(relayPort, to("localhost", port));
        ASSERT_NE(browser, nullptr);
        auto frames = browser->readFramesTotalling(3, seconds(5));
        EXPECT_EQ(joined(frames), "six");
    }
    EXPECT_EQ(eventLines(program), Lines{"-> localhost:" + std::to_string(port)});
}

// ---------------------------------------------------------------------------
// Names that a name server never answers.

// Threads of process `pid` now, or 0.
int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return 0;
}

// The program in a mount namespace of its own whose resolv.conf names a
// stand-in name server on a loopback address: names that start with "quiet-"
// are never answered, others at once with 127.0.0.1.
TEST(ProgramBridgeLookupTest, UnansweredLookupsHoldUpNoOtherDialAndEachFailsAtItsLimit) {
    NameServerStandIn nameServer("127.0.0.153", "quiet-");
    if (!nameServer.serving()) GTEST_SKIP() << nameServer.failure();
    TempFolder folder;
    // The system's own limit on a lookup is longer than the dial's, so the
    // dial's limit is what ends an unanswered one.
    auto resolvConf = folder.write("resolv.conf", "nameserver " + nameServer.address() + "\noptions timeout:30 attempts:1\n");
    auto nsswitchConf = folder.write("nsswitch.conf", "hosts: files dns\n");
    std::string skip;
    auto started = startWithOwnFiles(
        {{resolvConf.string(), "/etc/resolv.conf"}, {nsswitchConf.string(), "/etc/nsswitch.conf"}}, skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_NE(started, nullptr);
    ChildProcess& program = *started;
    const int relayPort = program.relayPort().value_or(0);
    ASSERT_GT(relayPort, 0);
    TcpServer echo(echoHandler());
    ASSERT_TRUE(echo.listening());
    // Serving has begun (the workers run) once /ping answers.
    ASSERT_EQ(statusOf(exchange(relayPort, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
    const int threadsAtStart = threadsOf(program.pid());
    auto quietName = [](int i) { return "quiet-" + std::to_string(i) + ".skarnveld.test"; };
    auto allAsked = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            if (nameServer.queriesFor(quietName(i)) == 0) return false;
        return true;
    };

    // A few unanswered lookups, all at the name server at once ...
    const int few = 6;
    std::vector<std::unique_ptr<Browser>> waiting;
    for (int i = 0; i < few; ++i) {
        waiting.push_back(openBridge(relayPort, to(quietName(i), echo.port())));
        ASSERT_NE(waiting.back(), nullptr);
    }
    for (int round = 0; round < 100 && !allAsked(0, few); ++round) std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(allAsked(0, few)) << "the unanswered lookups did not all reach the name server together";

    // ... and an answered one bridges while every one of them still waits.
    {
        auto answered = openBridge(relayPort, to("prompt.skarnveld.test", echo.port()));
        ASSERT_NE(answered, nullptr);
        expectEcho(*answered, "not held up");
    }
    for (auto& browser : waiting) EXPECT_TRUE(browser->silentFor(milliseconds(1))) << "an unanswered dial ended early";

    // Many more: the pool's threads stay bounded, the rest wait in its queue.
    const int many = 60;
    for (int i = few; i < few + many; ++i) {
        waiting.push_back(openBridge(relayPort, to(quietName(i), echo.port())));
        ASSERT_NE(waiting.back(), nullptr);
    }
    int mostThreads = 0;
    for (int round = 0; round < 20; ++round) {
        mostThreads = std::max(mostThreads, threadsOf(program.pid()));
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_LE(mostThreads, threadsAtStart + static_cast<int>(maxLookupThreads));
    EXPECT_GT(mostThreads, threadsAtStart) << "no lookup thread ran";

    // Every unanswered one fails at the dial's limit, with the usual line,
    // and its WebSocket closes without a close frame.
    for (int i = 0; i < few + many; ++i) {
        const std::string address = quietName(i) + ":" + std::to_string(echo.port());
        EXPECT_TRUE(program.waitForStderr("-> " + address + " FAILED: dial tcp " + address + ": lookup " +
                                              quietName(i) + ": i/o timeout\n",
                                          seconds(15)))
            << address;
        std::string rest;
        EXPECT_TRUE(waiting[i]->endsWithin(seconds(5), rest)) << address;
        EXPECT_EQ(rest, "") << address;
    }
}

} // namespace
} // namespace skarnveld::testing
