// What one round of the operator's figures costs the figures thread: a
// snapshot (the counters, /proc's memory and descriptors) and the status
// line and Prometheus text made from it, with N descriptors open. The
// smallest N is the baseline; each row gives its time and its ratio to that.
// `figures_cost [largest]` (default 100000, bounded by the hard limit).

#include "figures/figures.hpp"
#include "figures/prometheus_text.hpp"
#include "figures/status_line.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Microseconds per round, the best of five runs of `rounds` rounds each.
double microsecondsPerRound(int rounds) {
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        std::size_t sink = 0;
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            auto figures = skarnveld::figuresNow([] { return std::uint64_t{0}; });
            sink += skarnveld::statusLine(figures).size() + skarnveld::prometheusText(figures, 11496).size();
        }
        const std::chrono::duration<double, std::micro> took = Clock::now() - start;
        best = std::min(best, took.count() / rounds);
        if (sink == 0) std::abort();
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    const long largest = argc > 1 ? std::atol(argv[1]) : 100000;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    skarnveld::prepareProcessFigures();

    std::vector<int> open;
    double baseline = 0;
    std::printf("%12s %14s %10s\n", "descriptors", "us per round", "ratio");
    for (long target : {100L, 1000L, 10000L, 100000L}) {
        if (target > largest) break;
        while (static_cast<long>(open.size()) < target) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            open.push_back(fd);
        }
        const auto figures = skarnveld::processFigures();
        const double us = microsecondsPerRound(target >= 10000 ? 5 : 50);
        if (baseline == 0) baseline = us;
        std::printf("%12llu %14.1f %10.1f\n", static_cast<unsigned long long>(figures.descriptorsOpen), us,
                    us / baseline);
        if (static_cast<long>(open.size()) < target) break;  // the hard limit
    }
}
