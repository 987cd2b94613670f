// What the running program shows an operator: the status line on SIGUSR1,
// READY=1 and STATUS= to a stand-in for the service manager's notification
// socket, and the Prometheus file in its runtime folder.

#include "support/child_process.hpp"
#include "support/descriptors.hpp"
#include "support/log_lines.hpp"
#include "support/processors.hpp"
#include "support/raw_client.hpp"
#include "support/tcp_peers.hpp"
#include "support/temp_folder.hpp"
#include "support/ws_frames.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace skarnveld::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every wait is bounded by this, a check that the program is alive, not of
// how fast it is.
constexpr auto liveness = seconds(10);
// The file is written every 10 s and the service manager told every 5 s:
// a change shows within this.
constexpr auto nextRound = seconds(12);

constexpr std::uint8_t opBinary = 0x2, opClose = 0x8;

std::string to(int port) { return "/to/127.0.0.1:" + std::to_string(port); }

// The status line's figures in the line's order.
using Fields = std::vector<std::pair<std::string, std::uint64_t>>;

std::optional<Fields> statusFields(const std::string& message) {
    const std::string prefix = "status: ";
    if (!message.starts_with(prefix)) return std::nullopt;
    Fields fields;
    std::istringstream words(message.substr(prefix.size()));
    for (std::string word; words >> word;) {
        auto equals = word.find('=');
        if (equals == std::string::npos) return std::nullopt;
        fields.emplace_back(word.substr(0, equals), std::stoull(word.substr(equals + 1)));
    }
    return fields;
}

std::uint64_t field(const Fields& fields, const std::string& key) {
    for (const auto& [name, value] : fields)
        if (name == key) return value;
    ADD_FAILURE() << "no " << key << " in the status line";
    return 0;
}

// The complete status lines logged so far.
std::vector<std::string> statusLines(const ChildProcess& program) {
    std::vector<std::string> lines;
    std::istringstream log(program.stderrText());
    for (std::string line; std::getline(log, line);)
        if (!log.eof() && line.find(" status: ") != std::string::npos) lines.push_back(line);
    return lines;
}

// Sends the status signal and returns the line it brought.
std::optional<Fields> askForStatus(ChildProcess& program) {
    program.readAvailable();
    const auto before = statusLines(program).size();
    if (::kill(program.pid(), SIGUSR1) != 0) return std::nullopt;
    const auto deadline = Clock::now() + liveness;
    while (Clock::now() < deadline) {
        program.drain(milliseconds(20));
        auto lines = statusLines(program);
        if (lines.size() > before) {
            auto messages = logMessages(lines.back() + "\n");
            return messages.size() == 1 ? statusFields(messages[0]) : std::nullopt;
        }
    }
    return std::nullopt;
}

bool pingAnswered(int port) { return statusOf(testing::exchange(port, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) == 200; }

// A bridge's browser side over a raw connection.
std::unique_ptr<RawClient> openBridge(int port, int destination) {
    auto browser = std::make_unique<RawClient>("127.0.0.1", port);
    if (!browser->connected() || !browser->send(upgradeRequest(to(destination)))) return nullptr;
    auto head = browser->readHead(liveness);
    if (!head || statusOf(*head) != 101) return nullptr;
    return browser;
}

// Sends `payload` (at most 125 bytes) as one message and reads it back.
void expectEcho(RawClient& browser, const std::string& payload) {
    ASSERT_LE(payload.size(), 125u);
    ASSERT_TRUE(browser.send(clientFrame(opBinary, payload)));
    auto echoed = browser.readExactly(2 + payload.size(), liveness);
    ASSERT_TRUE(echoed.has_value()) << "nothing came back through the bridge";
    std::size_t used = 0;
    auto frame = parseServerFrame(*echoed, used);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, payload);
}

// The browser ends the bridge with a close frame and waits for the end.
void closeBridge(RawClient& browser) {
    ASSERT_TRUE(browser.send(clientFrame(opClose, std::string("\x03\xe8", 2))));
    EXPECT_TRUE(browser.closedWithin(liveness));
}

std::uint64_t residentBytesOf(int pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The threads of `pid` that do not block SIGUSR1 (their SigBlk in /proc).
std::size_t threadsTakingTheStatusSignal(int pid) {
    std::size_t taking = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("SigBlk:")) continue;
            const auto blocked = std::stoull(line.substr(7), nullptr, 16);
            if ((blocked & (1ull << (SIGUSR1 - 1))) == 0) ++taking;
        }
    }
    return taking;
}

TEST(ProgramFiguresTest, TheStatusSignalLogsTheFiguresAndTheProgramRunsOn) {
    TcpServer echo(echoHandler());
    ASSERT_TRUE(echo.listening());
    ChildOptions options;
    options.fileLimit = 4096;
    options.endWithParent = true;
    auto program = startProgram({"-listen", "127.0.0.1", "-port", "0", "-www", "off", "-allow", "127.0.0.1"}, options);
    ASSERT_NE(program, nullptr) << "the program did not start";
    const int port = program->relayPort().value_or(0);
    ASSERT_GT(port, 0);

    // Two bridges open at once, 14 and 100 bytes each way, both closed by the browser.
    const std::string first = "figures from a", second(100, 'b');
    {
        auto a = openBridge(port, echo.port());
        auto b = openBridge(port, echo.port());
        ASSERT_TRUE(a && b) << "a bridge did not open";
        expectEcho(*a, first);
        expectEcho(*b, second);
        closeBridge(*a);
        closeBridge(*b);
    }
    EXPECT_EQ(statusOf(testing::exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), 426);
    EXPECT_EQ(statusOf(testing::exchange(port, upgradeRequest("/to/10.255.255.1:5000"))), 403);  // refused, never dialled

    // The program counts a bridge's end after the browser has seen it, and
    // lets go of a connection's head only once it has seen that client's
    // end: ask until both bridges have been counted and no head is held.
    std::optional<Fields> fields;
    const auto deadline = Clock::now() + liveness;
    do {
        fields = askForStatus(*program);
        ASSERT_TRUE(fields.has_value()) << "no status line after SIGUSR1:\n" << program->stderrText();
    } while ((field(*fields, "ended_browser_closed") < 2 || field(*fields, "head_bytes_held") != 0) &&
             Clock::now() < deadline);

    const std::uint64_t bytesEachWay = first.size() + second.size();
    const Fields expected = {
        {"bridges_open", 0}, {"bridges_peak", 2}, {"bridges_total", 2},
        {"bytes_to_destination", bytesEachWay}, {"bytes_to_browser", bytesEachWay},
        {"dial_failed_name_not_found", 0}, {"dial_failed_lookup_timeout", 0}, {"dial_failed_refused", 0},
        {"dial_failed_unreachable", 0}, {"dial_failed_timeout", 0}, {"dial_failed_own_listener", 0},
        {"dial_failed_other", 0}, {"refused_400", 0}, {"refused_403", 1}, {"refused_404", 0}, {"refused_426", 1},
        {"refused_431_head_limit", 0}, {"refused_431_head_budget", 0}, {"refused_other", 0},
        {"ended_browser_closed", 2}, {"ended_destination_closed", 0}, {"ended_vanished_peer", 0},
        {"ended_stalled", 0}, {"ended_protocol_error", 0}, {"ended_other", 0},
        // The two upgrades, the 426 and the 403.
        {"requests_answered", 4}, {"head_bytes_held", 0},
    };
    ASSERT_EQ(fields->size(), expected.size() + 3) << "not the figures of the status line";
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*fields)[i], expected[i]) << "figure " << i;

    // What the system says. The bridges' sockets close a little after their
    // ends are counted: the descriptors are compared once /proc shows the
    // same count before and after a line.
    EXPECT_EQ((*fields)[expected.size() + 2], std::make_pair(std::string("descriptors_limit"), std::uint64_t{4096}));
    std::optional<std::size_t> quietCount;
    const auto quietDeadline = Clock::now() + liveness;
    while (!quietCount && Clock::now() < quietDeadline) {
        const auto before = openDescriptors(program->pid());
        fields = askForStatus(*program);
        ASSERT_TRUE(fields.has_value());
        if (openDescriptors(program->pid()) == before) quietCount = before;
    }
    ASSERT_TRUE(quietCount.has_value()) << "the program's descriptors never stayed still";
    EXPECT_EQ(field(*fields, "descriptors_open"), *quietCount) << "not the descriptors /proc shows";
    const auto resident = field(*fields, "resident_bytes");
    const auto residentNow = residentBytesOf(program->pid());
    EXPECT_GT(resident, residentNow / 2) << "not the resident bytes";
    EXPECT_LT(resident, residentNow * 2) << "not the resident bytes";

    // One thread takes the signal; it interrupts no other.
    EXPECT_EQ(threadsTakingTheStatusSignal(program->pid()), 1u);
    EXPECT_TRUE(pingAnswered(port)) << "the program did not run on after the status signal";
    EXPECT_FALSE(program->endedHow().has_value()) << *program->endedHow();
}

// A datagram socket in a temporary folder, where the program's
// NOTIFY_SOCKET points.
class NotifyStandIn {
public:
    explicit NotifyStandIn(const fs::path& path) : path_(path.string()) {
        socket_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (socket_.valid() && ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            socket_.reset();
    }
    bool bound() const { return socket_.valid(); }
    const std::string& path() const { return path_; }

    // The next datagram; nothing when none comes within `limit`.
    std::optional<std::string> next(milliseconds limit) {
        pollfd pfd{socket_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        char buffer[4096];
        const auto got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        if (got < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(got));
    }

private:
    std::string path_;
    Fd socket_;
};

TEST(ProgramFiguresTest, TheServiceManagerHearsReadyOnceThePortAnswersThenEachChangedStatus) {
    TcpServer echo(echoHandler());
    ASSERT_TRUE(echo.listening());
    Fd refusing = boundLoopback(AF_INET);
    ASSERT_TRUE(refusing.valid());
    TempFolder folder;
    NotifyStandIn manager(folder.path() / "notify");
    ASSERT_TRUE(manager.bound());

    // On one processor, so that its main thread cannot run far ahead of the
    // workers it starts.
    ChildOptions options;
    options.endWithParent = true;
    options.processor = splitProcessors() ? std::optional<int>(splitProcessors()->program) : std::nullopt;
    options.environment = {"NOTIFY_SOCKET=" + manager.path()};
    ChildProcess program(programBinary(), {"-listen", "127.0.0.1", "-port", "0", "-www", "off"}, options);

    // Before anything else, and only once the port answers.
    auto ready = manager.next(liveness);
    ASSERT_EQ(ready, std::optional<std::string>("READY=1")) << program.stderrText();
    ASSERT_TRUE(program.waitForStderr(" up — ctrl-c to stop", liveness));
    const int port = program.relayPort().value_or(0);
    ASSERT_GT(port, 0);
    EXPECT_TRUE(pingAnswered(port)) << "READY=1 came before the port answered";

    // Each change in order; a text is sent again only after another.
    std::vector<std::string> received;
    auto expectStatus = [&](const std::string& wanted) {
        const auto deadline = Clock::now() + nextRound;
        while (received.empty() || received.back() != wanted) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            auto message = left.count() > 0 ? manager.next(left) : std::nullopt;
            ASSERT_TRUE(message.has_value()) << "no " << wanted << " within " << nextRound.count() << " s";
            ASSERT_TRUE(message->starts_with("STATUS=")) << *message;
            ASSERT_TRUE(received.empty() || received.back() != *message) << "sent twice: " << *message;
            received.push_back(*message);
        }
    };
    expectStatus("STATUS=0 bridges open, 0 since start, 0 dial failures");
    auto bridge = openBridge(port, echo.port());
    ASSERT_NE(bridge, nullptr);
    expectStatus("STATUS=1 bridge open, 1 since start, 0 dial failures");
    // A failed dial ends its bridge without a close frame.
    RawClient failing("127.0.0.1", port);
    ASSERT_TRUE(failing.send(upgradeRequest(to(localPort(refusing.get())))));
    EXPECT_TRUE(failing.closedWithin(liveness));
    closeBridge(*bridge);
    expectStatus("STATUS=0 bridges open, 1 since start, 1 dial failure");
}

// `promtool check metrics` on a file: its output, and whether it passed.
std::pair<bool, std::string> promtoolCheck(const fs::path& file) {
    const std::string command = "promtool check metrics < '" + file.string() + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {false, "cannot run promtool"};
    std::string output;
    char buffer[4096];
    while (auto got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    const int status = ::pclose(pipe);
    return {status == 0, output};
}

TEST(ProgramFiguresTest, TheMetricsFilePassesPromtoolAndIsNeverSeenHalfWritten) {
    ASSERT_EQ(::access("/usr/bin/promtool", X_OK), 0)
        << "no /usr/bin/promtool: install Debian's prometheus package (the Makefile's set-up does)";
    TempFolder runtime;
    ChildOptions options;
    options.endWithParent = true;
    // The first folder of the list is the program's.
    options.environment = {"RUNTIME_DIRECTORY=" + runtime.path().string() + ":" + (runtime.path() / "second").string()};
    auto program = startProgram({"-listen", "127.0.0.1", "-port", "0", "-www", "off"}, options);
    ASSERT_NE(program, nullptr);
    const int port = program->relayPort().value_or(0);
    ASSERT_GT(port, 0);
    const fs::path file = runtime.path() / "skarnveld.prom";

    const std::string head = "# HELP skarnveld_bridges_open ";
    const std::string tail = "skarnveld_descriptor_limit{port=\"" + std::to_string(port) + "\"} ";
    std::set<ino_t> files;
    std::string whole;
    std::size_t reads = 0, halfSeen = 0;
    // Reads it over and over until the program has replaced it once: a
    // writer that rewrote it in place would be caught in the act, and would
    // keep the one file.
    const auto deadline = Clock::now() + liveness + nextRound;
    while (files.size() < 2 && Clock::now() < deadline) {
        Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        if (!in.valid() || ::fstat(in.get(), &status) != 0) {
            std::this_thread::sleep_for(milliseconds(1));
            continue;
        }
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(in.get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(got));
        ++reads;
        const auto last = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
        const bool complete = text.starts_with(head) && text.ends_with("\n") && last != std::string::npos &&
                              text.compare(last + 1, tail.size(), tail) == 0;
        if (!complete) {
            ++halfSeen;
            continue;
        }
        files.insert(status.st_ino);
        whole = std::move(text);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(halfSeen, 0u) << "of " << reads << " reads";
    EXPECT_GE(files.size(), 2u) << "the file was not replaced in " << (liveness + nextRound).count()
                                << " s (" << reads << " reads)";
    ASSERT_FALSE(whole.empty()) << "no skarnveld.prom in RUNTIME_DIRECTORY's first folder";
    EXPECT_FALSE(fs::exists(runtime.path() / "second"));

    auto [passed, output] = promtoolCheck(file);
    EXPECT_TRUE(passed) << output;
    EXPECT_EQ(output, "") << "promtool found fault with it";
    // Every series carries the port.
    std::istringstream lines(whole);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#")) continue;
        EXPECT_NE(line.find("{port=\"" + std::to_string(port) + "\""), std::string::npos) << line;
    }
}

} // namespace
} // namespace skarnveld::testing
