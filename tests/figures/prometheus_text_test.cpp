#include "figures/prometheus_text.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace skarnveld {
namespace {

Figures distinctFigures() {
    Figures figures;
    for (std::size_t i = 0; i < counterKinds; ++i) figures.counts.values[i] = 1000 + i;
    figures.bridges = {1, 2};
    figures.headBytesHeld = 3;
    figures.process = {4, 5, 6};
    return figures;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> samplesOf(const std::string& text) {
    std::vector<std::string> samples;
    for (auto& line : linesOf(text))
        if (!line.starts_with("#")) samples.push_back(line);
    return samples;
}

TEST(PrometheusText, EveryFigureIsOneSeriesWithItsPortAndLabels) {
    const std::vector<std::string> expected = {
        R"(skarnveld_bridges_open{port="11496"} 1)",
        R"(skarnveld_bridges_open_peak{port="11496"} 2)",
        R"(skarnveld_bridges_total{port="11496"} 1000)",
        R"(skarnveld_relayed_bytes_total{port="11496",direction="to_destination"} 1001)",
        R"(skarnveld_relayed_bytes_total{port="11496",direction="to_browser"} 1002)",
        R"(skarnveld_dial_failures_total{port="11496",kind="name_not_found"} 1003)",
        R"(skarnveld_dial_failures_total{port="11496",kind="lookup_timeout"} 1004)",
        R"(skarnveld_dial_failures_total{port="11496",kind="refused"} 1005)",
        R"(skarnveld_dial_failures_total{port="11496",kind="unreachable"} 1006)",
        R"(skarnveld_dial_failures_total{port="11496",kind="timeout"} 1007)",
        R"(skarnveld_dial_failures_total{port="11496",kind="own_listener"} 1008)",
        R"(skarnveld_dial_failures_total{port="11496",kind="other"} 1009)",
        R"(skarnveld_refused_requests_total{port="11496",status="400"} 1010)",
        R"(skarnveld_refused_requests_total{port="11496",status="403"} 1011)",
        R"(skarnveld_refused_requests_total{port="11496",status="404"} 1012)",
        R"(skarnveld_refused_requests_total{port="11496",status="426"} 1013)",
        R"(skarnveld_refused_requests_total{port="11496",status="431",cause="head_limit"} 1014)",
        R"(skarnveld_refused_requests_total{port="11496",status="431",cause="head_budget"} 1015)",
        R"(skarnveld_refused_requests_total{port="11496",status="other"} 1016)",
        R"(skarnveld_bridge_ends_total{port="11496",cause="browser_closed"} 1017)",
        R"(skarnveld_bridge_ends_total{port="11496",cause="destination_closed"} 1018)",
        R"(skarnveld_bridge_ends_total{port="11496",cause="vanished_peer"} 1019)",
        R"(skarnveld_bridge_ends_total{port="11496",cause="stalled"} 1020)",
        R"(skarnveld_bridge_ends_total{port="11496",cause="protocol_error"} 1021)",
        R"(skarnveld_bridge_ends_total{port="11496",cause="other"} 1022)",
        R"(skarnveld_http_requests_total{port="11496"} 1023)",
        R"(skarnveld_head_bytes_held{port="11496"} 3)",
        R"(skarnveld_resident_memory_bytes{port="11496"} 4)",
        R"(skarnveld_open_descriptors{port="11496"} 5)",
        R"(skarnveld_descriptor_limit{port="11496"} 6)",
    };
    EXPECT_EQ(samplesOf(prometheusText(distinctFigures(), 11496)), expected);
}

// Each family once: its HELP, its TYPE, then its series and nothing else.
TEST(PrometheusText, EachFamilyIsDeclaredOnceRightBeforeItsSeries) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"skarnveld_bridges_open", "gauge"},
        {"skarnveld_bridges_open_peak", "gauge"},
        {"skarnveld_bridges_total", "counter"},
        {"skarnveld_relayed_bytes_total", "counter"},
        {"skarnveld_dial_failures_total", "counter"},
        {"skarnveld_refused_requests_total", "counter"},
        {"skarnveld_bridge_ends_total", "counter"},
        {"skarnveld_http_requests_total", "counter"},
        {"skarnveld_head_bytes_held", "gauge"},
        {"skarnveld_resident_memory_bytes", "gauge"},
        {"skarnveld_open_descriptors", "gauge"},
        {"skarnveld_descriptor_limit", "gauge"},
    };
    auto lines = linesOf(prometheusText(distinctFigures(), 11496));
    std::vector<std::pair<std::string, std::string>> declared;
    std::string current;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (line.starts_with("# HELP ")) {
            auto rest = line.substr(7);
            auto space = rest.find(' ');
            ASSERT_NE(space, std::string::npos) << "no help text: " << line;
            current = rest.substr(0, space);
            ASSERT_LT(i + 1, lines.size());
            const std::string typePrefix = "# TYPE " + current + " ";
            ASSERT_TRUE(lines[i + 1].starts_with(typePrefix)) << "HELP without its TYPE: " << line;
            declared.emplace_back(current, lines[i + 1].substr(typePrefix.size()));
            ++i;
            continue;
        }
        ASSERT_FALSE(line.starts_with("#")) << line;
        EXPECT_TRUE(line.starts_with(current + "{")) << "a series outside its family " << current << ": " << line;
    }
    EXPECT_EQ(declared, expected);
}

// Windows has no limit on handles that the program would meet first.
TEST(PrometheusText, AProcessWithoutADescriptorLimitHasNoLimitSeries) {
    Figures figures = distinctFigures();
    figures.process.descriptorLimit.reset();
    auto text = prometheusText(figures, 11501);
    EXPECT_EQ(text.find("skarnveld_descriptor_limit"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("skarnveld_open_descriptors{port=\"11501\"} 5\n")) << text;
}

} // namespace
} // namespace skarnveld
