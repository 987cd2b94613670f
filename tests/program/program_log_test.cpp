// The running program with standard error on a pipe that nobody reads: what
// it logs then must hold up neither requests nor bridges, and once the pipe
// is read again the log says how many lines it had to drop.

#include "support/child_process.hpp"
#include "support/log_lines.hpp"
#include "support/raw_client.hpp"
#include "support/tcp_peers.hpp"
#include "support/ws_frames.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace skarnveld::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every step must be done within this; it is a check that the program is
// alive, not of how fast it is.
constexpr auto liveness = seconds(10);

// Refused destinations, each logged once: about 300 bytes a line, some
// 900 KB in all, far more than a pipe (64 KiB) and the log's queue hold.
constexpr int refusalCount = 3000;

std::string refusedHost(int i) {
    std::string host = "h" + std::to_string(i) + "-";
    host.append(230 - host.size(), 'x');
    return host + ".example";
}

std::string to(const std::string& host, int port) { return "/to/" + host + ":" + std::to_string(port); }

TEST(ProgramLogTest, UnreadStandardErrorHoldsUpNeitherRequestsNorBridges) {
    TcpServer echo(echoHandler());
    ASSERT_TRUE(echo.listening());
    auto program = startProgram({"-listen", "127.0.0.1", "-port", "0", "-www", "off", "-allow", "127.0.0.1"});
    ASSERT_NE(program, nullptr) << "the program did not start";
    const int port = program->relayPort().value_or(0);
    ASSERT_GT(port, 0);
    // From here until the end the test reads nothing of the program's
    // standard error, so the pipe fills up.

    // One connection each, so that every worker thread gets lines to log.
    for (int i = 0; i < refusalCount; ++i) {
        RawClient client("127.0.0.1", port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(upgradeRequest(to(refusedHost(i), 1))));
        auto reply = client.readResponse(false, liveness);
        ASSERT_TRUE(reply.has_value()) << "refusal " << i << " was not answered: the program stopped serving";
        ASSERT_EQ(statusOf(*reply), 403) << *reply;
    }

    RawClient pinger("127.0.0.1", port);
    ASSERT_TRUE(pinger.connected());
    ASSERT_TRUE(pinger.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto pong = pinger.readResponse(false, liveness);
    ASSERT_TRUE(pong.has_value()) << "/ping was not answered";
    EXPECT_EQ(statusOf(*pong), 200) << *pong;

    RawClient browser("127.0.0.1", port);
    ASSERT_TRUE(browser.connected());
    ASSERT_TRUE(browser.send(upgradeRequest(to("127.0.0.1", echo.port()))));
    auto head = browser.readHead(liveness);
    ASSERT_TRUE(head.has_value()) << "the upgrade was not answered";
    ASSERT_EQ(statusOf(*head), 101) << *head;
    const std::string payload = "still bridging";
    ASSERT_TRUE(browser.send(clientFrame(0x2, payload)));
    auto echoed = browser.readExactly(2 + payload.size(), liveness);  // a short unmasked frame
    ASSERT_TRUE(echoed.has_value()) << "nothing came back through the bridge";
    std::size_t used = 0;
    auto frame = parseServerFrame(*echoed, used);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, payload);

    // Reading again: the lines that were kept come out, then one line counts
    // the rest. It is the last: the bridge's line came while the queue was
    // still full, so it is among those counted.
    const std::string droppedTail = " lines dropped: standard error was not being read";
    ASSERT_TRUE(program->waitForStderr(droppedTail + "\n", liveness)) << "no line counts the dropped lines";
    program->drain(milliseconds(300));
    auto lines = messagesAfterStartUp(program->stderrText());
    ASSERT_GE(lines.size(), 2u);
    const std::size_t kept = lines.size() - 1;
    for (std::size_t i = 0; i < kept; ++i)
        ASSERT_EQ(lines[i], "refused disallowed host \"" + refusedHost(static_cast<int>(i)) + "\" (see -allow)")
            << "line " << i << " is not the next refusal";
    static const std::regex droppedLine("log: (\\d+)" + droppedTail);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines.back(), match, droppedLine)) << lines.back();
    const long dropped = std::stol(match[1].str());
    EXPECT_GT(dropped, 0);
    // Every line logged after start-up was either written or counted.
    EXPECT_EQ(static_cast<long>(kept) + dropped, refusalCount + 1);
}

} // namespace
} // namespace skarnveld::testing
