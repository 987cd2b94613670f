// The running program at its descriptor limit: connections that send
// nothing fill it, and more keep coming. The program runs under a small
// limit of its own, alone on one processor and its peers on the others, so
// that connections come faster than it can take them.

#include "support/accept_queue.hpp"
#include "support/child_process.hpp"
#include "support/processors.hpp"
#include "support/raw_client.hpp"
#include "support/tcp_peers.hpp"
#include "support/temp_folder.hpp"
#include "support/test_bytes.hpp"
#include "support/ws_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace skarnveld::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A connection to the program on 127.0.0.1, with a receive queue of
// `receiveQueue` bytes if given; invalid when it could not be made.
Fd connectTo(int port, int receiveQueue = 0) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    if (receiveQueue > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveQueue, sizeof receiveQueue);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.reset();
    return fd;
}

// Appends what arrives on `fd` by `deadline`; false at the end, on an
// error or at the deadline.
bool readSome(NativeSocket fd, std::string& into, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd ready{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::size_t headEnd(const std::string& reply) {
    auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string::npos : end + 4;
}

// Whether the program has closed `fd`, without waiting: it was sent
// nothing, so nothing but the end can have come.
bool closedByProgram(NativeSocket fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// A bridge through the program to 127.0.0.1:`destination`; invalid when
// the upgrade was not answered with 101.
Fd openBridge(int port, int destination) {
    Fd fd = connectTo(port);
    if (!fd.valid() || !sendAll(fd.get(), upgradeRequest(bridgePath(destination)))) return {};
    std::string head;
    auto deadline = Clock::now() + seconds(5);
    while (headEnd(head) == std::string::npos)
        if (!readSome(fd.get(), head, deadline)) return {};
    if (upgradeRefusal(head) || headEnd(head) != head.size()) return {};
    return fd;
}

// Whether one binary message comes back whole through the echo behind a
// bridge.
bool echoes(NativeSocket bridge, const std::string& bytes) {
    if (!sendAll(bridge, clientFrame(0x2, bytes))) return false;
    std::string wire, payload;
    auto deadline = Clock::now() + seconds(5);
    while (payload.size() < bytes.size()) {
        std::size_t used = 0;
        if (auto frame = parseServerFrame(wire, used)) {
            wire.erase(0, used);
            payload += frame->payload;
        } else if (!readSome(bridge, wire, deadline)) {
            return false;
        }
    }
    return payload == bytes;
}

bool waitUntil(Clock::duration limit, const std::function<bool()>& done) {
    for (auto deadline = Clock::now() + limit; !done();) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

TEST(ProgramDescriptorTest, AtTheLimitTheLongestIdleGiveWayAndNewcomersGetIn) {
    const auto split = splitProcessors();
    ChildOptions options;
    // Each worker holds about five descriptors for good (its event queue,
    // its listener and the listener's spare, ...): room for those, and for
    // about a hundred connections besides.
    options.fileLimit = 128 + 8 * std::max(1u, std::thread::hardware_concurrency());
    if (split) options.processor = split->program;
    TempFolder www;
    www.write("index.html", "<p>the game</p>\n");
    const std::string large = patternBytes(16 << 20, 5);  // far more than the sockets' queues hold
    www.write("large.bin", large);
    ChildProcess program(programBinary(), {"-listen", "127.0.0.1", "-port", "0", "-www", www.path().string()},
                         options);
    ASSERT_TRUE(program.waitForStderr(" up — ctrl-c to stop")) << program.stderrText();
    const int port = program.relayPort().value_or(0);
    ASSERT_GT(port, 0);
    std::optional<RunningAsPeers> peers;
    if (split) peers.emplace(*split);

    TcpServer echo(echoHandler());
    ASSERT_TRUE(echo.listening());
    std::vector<Fd> bridges;
    for (int i = 0; i < 4; ++i) {
        bridges.push_back(openBridge(port, echo.port()));
        ASSERT_TRUE(bridges.back().valid()) << "bridge " << i;
        ASSERT_TRUE(echoes(bridges.back().get(), "before " + std::to_string(i)));
    }
    // A reply under way: its head has come, its body is not read.
    Fd download = connectTo(port, 16 * 1024);
    ASSERT_TRUE(download.valid());
    ASSERT_TRUE(sendAll(download.get(), "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string reply;
    for (auto deadline = Clock::now() + seconds(5); headEnd(reply) == std::string::npos;)
        ASSERT_TRUE(readSome(download.get(), reply, deadline)) << "no reply head for the download";
    ASSERT_EQ(statusOf(reply), 200) << reply.substr(0, headEnd(reply));

    // Idle connections in groups, far more than the limit allows. Each group
    // comes in batches, each taken off the queue before the next comes, so
    // that the program is never more than a batch behind (a program far
    // behind sheds its worker's own first, not the longest waiting of
    // all); after a group, a moment more for its connections to begin
    // waiting, so that every one of them has waited longer than any of the
    // next group, by far more than the program's slack in telling which
    // waited longest.
    constexpr std::size_t groups = 5, perGroup = 48, batch = 8;
    std::vector<std::vector<Fd>> idle(groups);
    bool taken = true;  // once not, the rest comes without waiting
    for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t i = 0; i < perGroup; ++i) {
            idle[g].push_back(connectTo(port));
            ASSERT_TRUE(idle[g].back().valid()) << "group " << g << ", connection " << i;
            if ((i + 1) % batch != 0 || !taken) continue;
            taken = waitUntil(seconds(5), [&] { return acceptQueueLength(port).value_or(1) == 0; });
            EXPECT_TRUE(taken) << "group " << g << ": " << acceptQueueLength(port).value_or(0)
                               << " connections left waiting in the program's accept queue";
        }
        std::this_thread::sleep_for(milliseconds(100));
    }

    // A newcomer gets in, both for /ping and for a bridge.
    auto pong = exchange(port, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(pong), 200) << "a newcomer's /ping: " << pong;
    Fd newBridge = openBridge(port, echo.port());
    ASSERT_TRUE(newBridge.valid()) << "no bridge for a newcomer";
    EXPECT_TRUE(echoes(newBridge.get(), "newcomer"));
    // The bridges and the reply that were under way were left alone.
    for (std::size_t i = 0; i < bridges.size(); ++i)
        EXPECT_TRUE(echoes(bridges[i].get(), "after " + std::to_string(i))) << "bridge " << i << " made before";
    for (auto deadline = Clock::now() + seconds(30); reply.size() < headEnd(reply) + large.size();)
        if (!readSome(download.get(), reply, deadline)) break;
    EXPECT_EQ(reply.size() - headEnd(reply), large.size()) << "the reply under way was cut short";
    EXPECT_TRUE(reply.compare(headEnd(reply), std::string::npos, large) == 0) << "the reply under way came changed";

    // The idle connections closed are the longest idle: a group loses any
    // only once every earlier group has lost all. The latest arrivals fit
    // in what the reserve leaves, so they all stay.
    std::vector<std::size_t> shed(groups);
    auto oldestFirst = [&] {
        for (std::size_t g = 0; g < groups; ++g)
            shed[g] = static_cast<std::size_t>(std::count_if(
                idle[g].begin(), idle[g].end(), [](const Fd& fd) { return closedByProgram(fd.get()); }));
        for (std::size_t g = 0; g + 1 < groups; ++g)
            if (shed[g + 1] > 0 && shed[g] < perGroup) return false;
        return shed[0] > 0;
    };
    bool inOrder = waitUntil(seconds(10), oldestFirst);  // the closes of a round may still be on their way
    std::string perGroupText;
    for (auto n : shed) perGroupText += " " + std::to_string(n);
    EXPECT_TRUE(inOrder) << "closed per group of " << perGroup << ", oldest group first:" << perGroupText;
    EXPECT_EQ(shed.back(), 0u) << "the latest arrivals were shed too:" << perGroupText;
}

} // namespace
} // namespace skarnveld::testing
