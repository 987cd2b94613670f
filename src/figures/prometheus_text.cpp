#include "figures/prometheus_text.hpp"

#include <array>

namespace skarnveld {

namespace {

struct CounterFamily {
    std::string_view name;
    std::string_view help;
};

// The counter families in the order they are written; each counter's own
// family and labels are in counterNames().
constexpr std::array<CounterFamily, 6> counterFamilies{{
    {"bridges_total", "Bridges opened since the program started, both connections up."},
    {"relayed_bytes_total", "Bytes relayed since the program started, by direction."},
    {"dial_failures_total", "Dials to a destination that failed, by why."},
    {"refused_requests_total", "Requests answered with an error status, by status; 431 by cause."},
    {"bridge_ends_total", "Bridges ended, by the first cause seen."},
    {"http_requests_total", "HTTP requests answered, whatever the status."},
}};

class Exposition {
public:
    explicit Exposition(int relayPort) : port_("port=\"" + std::to_string(relayPort) + "\"") {}

    void family(std::string_view name, std::string_view type, std::string_view help) {
        text_ += "# HELP skarnveld_";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE skarnveld_";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }

    void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
        text_ += "skarnveld_";
        text_ += name;
        text_ += '{';
        text_ += port_;
        if (!labels.empty()) {
            text_ += ',';
            text_ += labels;
        }
        text_ += "} ";
        text_ += std::to_string(value);
        text_ += '\n';
    }

    void gauge(std::string_view name, std::string_view help, std::uint64_t value) {
        family(name, "gauge", help);
        sample(name, {}, value);
    }

    std::string take() { return std::move(text_); }

private:
    std::string port_;
    std::string text_;
};

} // namespace

std::string prometheusText(const Figures& figures, int relayPort) {
    Exposition out(relayPort);
    out.gauge("bridges_open", "Bridges open now.", figures.bridges.now);
    out.gauge("bridges_open_peak", "The most bridges open at once since the program started.", figures.bridges.peak);
    for (const auto& family : counterFamilies) {
        out.family(family.name, "counter", family.help);
        for (const auto& name : counterNames())
            if (name.family == family.name) out.sample(family.name, name.labels, figures.counts[name.counter]);
    }
    out.gauge("head_bytes_held", "Bytes held by unfinished request heads, all of them together.",
              figures.headBytesHeld);
    out.gauge("resident_memory_bytes", "Resident memory of the process (on Windows its working set).",
              figures.process.residentBytes);
    out.gauge("open_descriptors", "Descriptors the process has open (on Windows its handles).",
              figures.process.descriptorsOpen);
    if (figures.process.descriptorLimit)
        out.gauge("descriptor_limit", "The most descriptors the process may have open.",
                  *figures.process.descriptorLimit);
    return out.take();
}

} // namespace skarnveld
