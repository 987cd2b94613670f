// The built program from the outside: what it prints when it starts, when it
// cannot start, and how it answers its options.

#include "support/child_process.hpp"
#include "support/log_lines.hpp"
#include "support/raw_client.hpp"
#include "support/temp_folder.hpp"
#include "support/usage_text.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace skarnveld::testing {
namespace {

using std::chrono::seconds;

// A listening socket on 127.0.0.1 that keeps a port busy while it lives.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

std::string expectedBanner() {
    return "\n"
           "  ┌" + repeat("─", 47) + "┐\n"
           "  │   skarnveld 1.4.0    WebSocket → TCP bridge     │\n"
           "  │   the browser Varnok client's door to a server │\n"
           "  └" + repeat("─", 47) + "┘\n";
}

std::string fill(std::string text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// ---------------------------------------------------------------------------
// Programs that start.

constexpr const char* lineOne = "relay on :{port} · listen 127.0.0.1 · {desc} · reachable at: 127.0.0.1";
constexpr const char* lineFour = "skarnveld 1.4.0 up — ctrl-c to stop; destinations print once, on first use";
constexpr const char* busyLine =
    ">>> PORT :{preferred} WAS BUSY — using :{port} instead. Enter <host>:{port} in the page. <<<";
constexpr const char* pageLine = "serving the game page from {root} — open http://127.0.0.1:{port}/ to play";

enum class Folder { none, withIndexFile, withIndexFolder };

struct StartCase {
    const char* name;
    // Words after the program name. "{held}" stands for a port the test keeps
    // busy, "{root}" for the temporary folder.
    std::vector<std::string> words;
    Folder folder;               // what the temporary folder holds
    bool runInFolder;            // whether it is the working directory
    const char* desc;            // the allow-list description
    std::vector<std::string> lines;  // expected log messages; "{preferred}" is the -port value
};

const StartCase startCases[] = {
    {"FreePortZero", {"-listen", "127.0.0.1", "-port", "0", "-www", "off"}, Folder::none, false,
     "any host", {lineOne, lineFour}},
    {"AllowListTrimmedAndJoined",
     {"-listen", "127.0.0.1", "-port", "0", "-www", "off", "-allow", " Alpha , beta,,gamma "},
     Folder::none, false, "allow Alpha,beta,gamma", {lineOne, lineFour}},
    {"HeldPortFallsBack", {"-listen", "127.0.0.1", "-port", "{held}", "-www", "off"}, Folder::none, false,
     "any host", {lineOne, busyLine, lineFour}},
    {"PortAboveRangeFallsBack", {"-listen", "127.0.0.1", "-port", "70000", "-www", "off"}, Folder::none,
     false, "any host", {lineOne, busyLine, lineFour}},
    {"NegativePortFallsBack", {"-listen", "127.0.0.1", "-port", "-1", "-www", "off"}, Folder::none, false,
     "any host", {lineOne, busyLine, lineFour}},
    {"PageFolderGiven", {"-listen", "127.0.0.1", "-port", "0", "-www", "{root}"}, Folder::withIndexFile,
     false, "any host", {lineOne, pageLine, lineFour}},
    {"PageFolderIsDot", {"-listen", "127.0.0.1", "-port", "0", "-www", "."}, Folder::withIndexFile, true,
     "any host", {lineOne, fill(pageLine, "{root}", "."), lineFour}},
    {"IndexMayBeAFolder", {"-listen", "127.0.0.1", "-port", "0", "-www", "{root}"}, Folder::withIndexFolder,
     false, "any host", {lineOne, pageLine, lineFour}},
    // "off" wins even where looking around would find a page.
    {"PageOff", {"-listen", "127.0.0.1", "-port", "0", "-www", "off"}, Folder::withIndexFile, true,
     "any host", {lineOne, lineFour}},
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class ProgramStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(ProgramStartTest, PrintsBannerAndStartLinesThenServes) {
    const StartCase& c = GetParam();
    TempFolder temp;
    const std::string folder = temp.path().string();
    if (c.folder == Folder::withIndexFile) temp.write("index.html", "<html></html>\n");
    if (c.folder == Folder::withIndexFolder) temp.makeFolder("index.html");
    HeldPort held;
    ASSERT_GT(held.port(), 0);

    std::vector<std::string> words;
    std::string preferred;
    for (size_t i = 0; i < c.words.size(); ++i) {
        std::string word = fill(fill(c.words[i], "{held}", std::to_string(held.port())), "{root}", folder);
        if (i > 0 && c.words[i - 1] == "-port") preferred = word;
        words.push_back(word);
    }

    auto program = startProgram(words, c.runInFolder ? folder : std::string());
    ASSERT_NE(program, nullptr) << "no start-up";
    ASSERT_TRUE(program->waitForStdout("┘\n", seconds(5)));
    auto port = program->relayPort();
    ASSERT_TRUE(port.has_value());
    EXPECT_GT(*port, 0);
    EXPECT_LT(*port, 65536);
    EXPECT_NE(std::to_string(*port), preferred) << "a busy or impossible port was reported as bound";

    EXPECT_EQ(program->stdoutText(), expectedBanner());
    std::vector<std::string> expected;
    for (const auto& line : c.lines)
        expected.push_back(fill(fill(fill(fill(line, "{port}", std::to_string(*port)), "{preferred}", preferred),
                                     "{root}", folder),
                                "{desc}", c.desc));
    EXPECT_EQ(logMessages(program->stderrText()), expected);

    // The reported port is the one serving, and the one the handler reports.
    std::string reply = exchange(*port, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statusOf(reply), 200) << reply;
    EXPECT_EQ(bodyOf(reply), "skarnveld 1.4.0 pong (relay :" + std::to_string(*port) + " — " + c.desc + ")\n");
}

INSTANTIATE_TEST_SUITE_P(Startup, ProgramStartTest, ::testing::ValuesIn(startCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Programs that end at once.

struct Outcome {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

Outcome runToEnd(const std::vector<std::string>& words, const std::string& workingDirectory = {}) {
    ChildProcess program(programBinary(), words, workingDirectory);
    Outcome outcome;
    EXPECT_GT(program.pid(), 0);
    auto status = program.waitForExit(seconds(10));
    EXPECT_TRUE(status.has_value()) << "the program did not end; stderr:\n" << program.stderrText();
    outcome.exitStatus = status.value_or(-1);
    outcome.out = program.stdoutText();
    outcome.err = program.stderrText();
    return outcome;
}

TEST(ProgramFatal, PageFolderWithoutIndexEndsBeforeAnythingElse) {
    TempFolder temp;
    const std::string empty = temp.path().string();
    auto outcome = runToEnd({"-listen", "127.0.0.1", "-port", "0", "-www", empty});
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(logMessages(outcome.err),
              std::vector<std::string>{"skarnveld: -www \"" + empty + "\" has no index.html"});
}

TEST(ProgramFatal, AddressNotOwnedOrUnusableCannotBind) {
    // 192.0.2.1 is a documentation address no machine here owns; a host that
    // is already bracketed gets a second pair and never parses.
    for (std::string host : {"192.0.2.1", "[::1]"}) {
        SCOPED_TRACE(host);
        auto outcome = runToEnd({"-listen", host, "-port", "0", "-www", "off"});
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.out, "") << "no banner after a failed bind";
        auto messages = logMessages(outcome.err);
        ASSERT_EQ(messages.size(), 1u) << outcome.err;
        std::string prefix = "skarnveld: cannot bind " + host + ": ";
        EXPECT_EQ(messages[0].substr(0, prefix.size()), prefix);
        EXPECT_GT(messages[0].size(), prefix.size()) << "the system's error is missing";
    }
}

// ---------------------------------------------------------------------------
// Options reach the parser; its rules are covered by its own tests.

struct OptionCase {
    std::vector<std::string> words;
    int exitStatus;
    std::string firstLine;  // printed before the usage text; empty for none
};

TEST(ProgramOptions, HelpAndErrorsPrintUsageAndExit) {
    const OptionCase cases[] = {
        {{"-h"}, 0, ""},
        {{"-x"}, 2, "flag provided but not defined: -x\n"},
        {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        auto outcome = runToEnd(c.words);
        EXPECT_EQ(outcome.exitStatus, c.exitStatus);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.firstLine + testing::expectedUsage(programBinary()));
    }
}

} // namespace
} // namespace skarnveld::testing
