// Soak and fault scenarios against the built program: it is started afresh
// for each run (127.0.0.1, a free port, -www off), with this process as
// both the browser and the TCP destination of every bridge.
//
//   soak_client SCENARIO PROGRAM [short] [name=value...]
//
// SCENARIO is churn, backpressure, exhaustion, hostile or both_ways; `short` takes the
// short run's numbers (as `make test` does), name=value changes one of them
// (`soak_client list` lists them), seed=N repeats a run's random choices.
// Prints the figures as "name: value" lines; after a failure the end of the
// program's log, then every failure by kind; exits 1 when there was any.
// With SOAK_KEEP_LOG set the program's whole log is kept in /tmp and its
// name printed.

#include "soak_scenarios.hpp"
#include "support/descriptors.hpp"
#include "support/processors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <csignal>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <exception>
#include <random>
#include <sstream>

namespace skarnveld::soak {

bool Settings::set(const std::string& name, double value) {
    for (const auto& setting : table_) {
        if (setting.name == name) {
            changed_[name] = value;
            return true;
        }
    }
    return false;
}

double Settings::operator[](const std::string& name) const {
    if (auto found = changed_.find(name); found != changed_.end()) return found->second;
    for (const auto& setting : table_)
        if (setting.name == name) return quick_ ? setting.quick : setting.full;
    throw std::logic_error("no setting " + name);
}

Clock::duration Settings::duration(const std::string& name, double secondsEach) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsEach * (*this)[name]));
}

void figure(const std::string& name, const std::string& value) {
    std::printf("  %s: %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
}

void figure(const std::string& name, std::uint64_t value) { figure(name, std::to_string(value)); }

namespace {

struct Scenario {
    const char* name;
    std::vector<Setting> (*settings)();
    asio::awaitable<void> (*run)(Env&, const Settings&);
    std::optional<unsigned> nofile;  // the program's descriptor limit, when not ours
    bool programAlone = false;       // the program on one processor, this client on the others
};

const Scenario scenarios[] = {
    {"churn", churnSettings, churn, std::nullopt},
    {"backpressure", backpressureSettings, backpressure, std::nullopt},
    {"exhaustion", exhaustionSettings, exhaustion, 256},
    {"hostile", hostileSettings, hostile, std::nullopt},
    {"both_ways", bothWaysSettings, bothWays, std::nullopt, true},
};

// With `asked`, the list goes to standard output and is no error.
int usage(bool asked = false) {
    FILE* out = asked ? stdout : stderr;
    std::fprintf(out, "usage: soak_client SCENARIO PROGRAM [short] [name=value...]\n");
    for (const auto& scenario : scenarios) {
        std::fprintf(out, "\n%s (long / short):\n", scenario.name);
        for (const auto& setting : scenario.settings())
            std::fprintf(out, "  %-18s %8g / %-8g %s\n", setting.name.c_str(), setting.full, setting.quick,
                         setting.meaning.c_str());
        std::fprintf(out, "  %-18s %8s / %-8s %s\n", "seed", "-", "-", "random choices (default: from the clock)");
    }
    return asked ? 0 : 2;
}

int runScenario(const Scenario& scenario, const std::string& binary, Settings& settings, std::uint64_t seed) {
    std::printf("%s (seed=%llu)\n", scenario.name, static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    Report report;
    try {
        std::optional<int> processor;
        std::optional<testing::RunningAsPeers> asPeers;
        if (scenario.programAlone) {
            // Peers that are never the slower side: the shape that needs it
            // shows best with the program short of processors.
            auto split = testing::splitProcessors();
            if (split && asPeers.emplace(*split).moved()) processor = split->program;
            figure("processors", processor ? split->describe() : std::string("one: the program shares it"));
        }
        SoakedProgram program(binary, scenario.nofile, processor);
        asio::io_context io(1);
        Peer peer(io);
        Env env{io, program, peer, report, 0, seed};
        bool done = false;
        auto whole = [&]() -> asio::awaitable<void> {
            env.idleFds = co_await warmUp(program, peer, report);
            if (!report.failed()) co_await scenario.run(env, settings);
            if (auto how = program.ended()) report.fail("program ended", *how);
        };
        asio::co_spawn(io, whole(), [&](std::exception_ptr failure) {
            done = true;
            io.stop();
            if (failure) std::rethrow_exception(failure);
        });
        io.run();
        if (!done) report.fail("internal", "the scenario did not finish");
        if (report.failed()) {
            // The end of what the program logged, for the failures below.
            std::istringstream log(program.log());
            std::deque<std::string> last;
            for (std::string line; std::getline(log, line);) {
                last.push_back(line);
                if (last.size() > 20) last.pop_front();
            }
            std::printf("the program's last log lines:\n");
            for (const auto& line : last) std::printf("    %s\n", line.c_str());
        }
    } catch (const std::exception& e) {
        report.fail("internal", e.what());
    }
    report.print();
    std::printf("%s: %s\n", scenario.name, report.failed() ? "FAILED" : "passed");
    return report.failed() ? 1 : 0;
}

} // namespace
} // namespace skarnveld::soak

int main(int argc, char** argv) {
    using namespace skarnveld::soak;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "list") return usage(true);
    const Scenario* scenario = nullptr;
    for (const auto& candidate : scenarios)
        if (!args.empty() && args[0] == candidate.name) scenario = &candidate;
    if (!scenario || args.size() < 2) return usage();
    bool quick = args.size() > 2 && args[2] == "short";
    Settings settings(scenario->settings(), quick);
    std::uint64_t seed = std::random_device{}();
    for (std::size_t i = quick ? 3 : 2; i < args.size(); ++i) {
        auto equals = args[i].find('=');
        if (equals == std::string::npos) return usage();
        std::string name = args[i].substr(0, equals);
        std::string value = args[i].substr(equals + 1);
        try {
            if (name == "seed") seed = std::stoull(value);
            else if (!settings.set(name, std::stod(value))) return usage();
        } catch (const std::exception&) {
            return usage();
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    skarnveld::testing::raiseFileLimit();
    return runScenario(*scenario, args[1], settings, seed);
}
