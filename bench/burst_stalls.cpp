// Counts the bridges that stall under traffic both ways: each trial opens a
// bridge through PROGRAM whose browser sends one 1 MiB message in one burst
// and then ends, with a close frame or a FIN, while its destination floods
// it and the browser reads all that comes (tests/support/burst_trial.hpp). A
// trial stalls when the destination has not seen the whole message and the
// end within 10 s.
//
//     burst_stalls PROGRAM TRIALS pinned|free
//
// pinned: the program runs on the first processor it may use and the peers
// on the others; free: both wherever the system puts them. TRIALS of each
// ending.

#include "support/burst_trial.hpp"
#include "support/child_process.hpp"
#include "support/processors.hpp"
#include "support/test_bytes.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace skarnveld::testing;

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[3]) != "pinned" && std::string(argv[3]) != "free")) {
        std::fprintf(stderr, "usage: burst_stalls PROGRAM TRIALS pinned|free\n");
        return 2;
    }
    const std::string program = argv[1];
    const int trials = std::atoi(argv[2]);
    const bool pinned = std::string(argv[3]) == "pinned";
    const auto split = pinned ? splitProcessors() : std::nullopt;
    if (pinned && !split) {
        std::fprintf(stderr, "pinned needs two processors\n");
        return 1;
    }
    ChildOptions options;
    options.stderrToFile = true;  // a line per destination, read by nobody
    options.endWithParent = true;
    if (split) options.processor = split->program;
    ChildProcess child(program, {"-listen", "127.0.0.1", "-port", "0", "-www", "off"}, options);
    if (!child.waitForStderr(" up — ctrl-c to stop") || !child.relayPort()) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    std::optional<RunningAsPeers> peersElsewhere;
    if (split) peersElsewhere.emplace(*split);
    if (peersElsewhere && !peersElsewhere->moved()) {
        std::fprintf(stderr, "the peers could not be kept off the program's processor\n");
        return 1;
    }
    const std::string message = patternBytes(1 << 20, 9);
    for (bool withCloseFrame : {true, false}) {
        int stalled = 0;
        for (int trial = 0; trial < trials; ++trial) {
            auto outcome = burstWhileFlooded(*child.relayPort(), message, withCloseFrame, std::chrono::seconds(10));
            if (outcome.delivered()) continue;
            ++stalled;
            std::printf("  trial %d: %s\n", trial, outcome.describe(message.size()).c_str());
        }
        std::printf("%s, %s: %d of %d stalled\n", pinned ? "pinned" : "free",
                    withCloseFrame ? "close frame" : "FIN", stalled, trials);
        std::fflush(stdout);
    }
    return 0;
}
