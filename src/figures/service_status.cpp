#include "figures/service_status.hpp"

namespace skarnveld {

namespace {

std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + ' ' + std::string(count == 1 ? one : many);
}

} // namespace

std::string serviceStatus(const Figures& figures) {
    return "STATUS=" + counted(figures.bridges.now, "bridge open", "bridges open") + ", " +
           std::to_string(figures.counts[Counter::bridgesOpened]) + " since start, " +
           counted(dialFailures(figures.counts), "dial failure", "dial failures");
}

} // namespace skarnveld
