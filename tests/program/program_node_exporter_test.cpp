// Two running instances' Prometheus files read by Debian's node exporter
// through its textfile collector, as docs/deploy.md sets it up: each
// instance's runtime folder linked into the one folder the collector reads.

#include "support/child_process.hpp"
#include "support/raw_client.hpp"
#include "support/tcp_peers.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace skarnveld::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto liveness = seconds(10);
const char* const exporterBinary = "/usr/bin/prometheus-node-exporter";

bool waitForFile(const fs::path& path) {
    const auto deadline = Clock::now() + liveness;
    while (!fs::exists(path)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

TEST(ProgramNodeExporterTest, TheTextfileCollectorServesTwoInstancesFiguresSideBySide) {
    if (::access(exporterBinary, X_OK) != 0)
        GTEST_SKIP() << "no " << exporterBinary << " (Debian's prometheus-node-exporter): not tried";

    TempFolder textfiles;
    std::vector<std::unique_ptr<TempFolder>> runtimes;
    std::vector<std::unique_ptr<ChildProcess>> instances;
    std::vector<int> ports;
    for (int i = 0; i < 2; ++i) {
        runtimes.push_back(std::make_unique<TempFolder>());
        ChildOptions options;
        options.endWithParent = true;
        options.environment = {"RUNTIME_DIRECTORY=" + runtimes.back()->path().string()};
        instances.push_back(startProgram({"-listen", "127.0.0.1", "-port", "0", "-www", "off"}, options));
        ASSERT_NE(instances.back(), nullptr) << "instance " << i << " did not start";
        ports.push_back(instances.back()->relayPort().value_or(0));
        ASSERT_GT(ports.back(), 0);
        const fs::path file = runtimes.back()->path() / "skarnveld.prom";
        ASSERT_TRUE(waitForFile(file)) << "instance " << i << " wrote no " << file;
        fs::create_symlink(file, textfiles.path() / ("skarnveld-" + std::to_string(ports.back()) + ".prom"));
    }

    Fd reserved = boundLoopback(AF_INET);
    ASSERT_TRUE(reserved.valid());
    const int exporterPort = localPort(reserved.get());
    reserved.reset();  // the exporter binds it next
    ChildOptions options;
    options.endWithParent = true;
    ChildProcess exporter(exporterBinary,
                          {"--web.listen-address=127.0.0.1:" + std::to_string(exporterPort),
                           "--collector.disable-defaults", "--collector.textfile",
                           "--collector.textfile.directory=" + textfiles.path().string()},
                          options);
    ASSERT_TRUE(exporter.waitForStderr("msg=\"Listening on\"", liveness)) << exporter.stderrText();

    RawClient scraper("127.0.0.1", exporterPort);
    ASSERT_TRUE(scraper.connected());
    ASSERT_TRUE(scraper.send("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string reply = scraper.readUntilClose(liveness);
    ASSERT_EQ(statusOf(reply), 200) << reply.substr(0, 500);
    const std::string body = bodyOf(reply);

    EXPECT_NE(body.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << "the collector failed a file";
    for (int port : ports) {
        const std::string label = "port=\"" + std::to_string(port) + "\"";
        for (const auto& series :
             {"skarnveld_bridges_open{" + label + "} 0\n", "skarnveld_bridges_total{" + label + "} 0\n",
              "skarnveld_relayed_bytes_total{direction=\"to_browser\"," + label + "} 0\n",
              "skarnveld_refused_requests_total{cause=\"head_budget\"," + label + ",status=\"431\"} 0\n",
              "skarnveld_descriptor_limit{" + label + "} "})
            EXPECT_NE(body.find("\n" + series), std::string::npos) << series << "is not served";
    }
    // Series of two files that collided would be logged as a gathering error.
    exporter.drain(milliseconds(200));
    EXPECT_EQ(exporter.stderrText().find("level=error"), std::string::npos) << exporter.stderrText();
}

} // namespace
} // namespace skarnveld::testing
