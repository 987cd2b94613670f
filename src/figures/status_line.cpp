#include "figures/status_line.hpp"

namespace skarnveld {

std::string statusLine(const Figures& figures) {
    std::string line = "status:";
    auto add = [&line](std::string_view key, std::uint64_t value) {
        line += ' ';
        line += key;
        line += '=';
        line += std::to_string(value);
    };
    add("bridges_open", figures.bridges.now);
    add("bridges_peak", figures.bridges.peak);
    for (const auto& name : counterNames()) add(name.statusKey, figures.counts[name.counter]);
    add("head_bytes_held", figures.headBytesHeld);
    add("resident_bytes", figures.process.residentBytes);
    add("descriptors_open", figures.process.descriptorsOpen);
    add("descriptors_limit", figures.process.descriptorLimit.value_or(0));
    return line;
}

} // namespace skarnveld
