// skarnveld: lets the browser build of the game reach the game's TCP servers
// through WebSockets. This file is the start-up sequence, read top to bottom.

#include "base/log.hpp"
#include "base/version.hpp"
#include "figures/reporter.hpp"
#include "front/allow_list.hpp"
#include "front/front_door.hpp"
#include "http/server.hpp"
#include "listener/listen_free.hpp"
#include "listener/local_ipv4s.hpp"
#include "platform/command_line.hpp"
#include "platform/console.hpp"
#include "platform/heap_pages.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/program_path.hpp"
#include "startup/banner.hpp"
#include "startup/options.hpp"
#include "startup/static_root.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <filesystem>

namespace {
using namespace skarnveld;

// An unreadable working directory gives no value instead of an exception.
std::optional<std::filesystem::path> workingDirectory() {
    std::error_code ec;
    auto path = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return path;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) out += ' ';
        out += text;
    }
    return out;
}

int run(std::vector<std::string> words) {
    // Before anything large is allocated: a burst's large blocks then go back
    // to the system as they are freed.
    mapLargeHeapBlocksApart();
    std::string programName = words.empty() ? "skarnveld" : words.front();
    if (!words.empty()) words.erase(words.begin());

    auto parsed = parseOptions(words);
    if (parsed.kind == OptionsOutcome::Kind::help) {
        writeStderr(usageText(programName));
        return 0;
    }
    if (parsed.kind == OptionsOutcome::Kind::error) {
        writeStderr(parsed.errorLine + "\n" + usageText(programName));
        return 2;
    }
    const Options& options = parsed.options;

    FrontDoorSettings settings;
    if (options.www != "off") {
        auto root = firstWithIndex(staticRootCandidates(options.www, programPath(), workingDirectory()));
        settings.staticRoot = pathText(root);
        if (!options.www.empty() && settings.staticRoot.empty())
            logFatal("skarnveld: -www %q has no index.html", {options.www});
    }

    auto allow = parseAllowList(options.allow);
    settings.allowList = allow.entries;
    settings.allowDesc = allow.description;

    boost::asio::io_context acceptContext{1};
    auto bound = listenFree(acceptContext, options.listen, options.port);
    if (!bound.listener) logFatal("skarnveld: cannot bind %s: %v", {options.listen, bound.error});
    settings.relayPort = bound.port;
    settings.ownListener.port = static_cast<std::uint16_t>(bound.port);
    boost::system::error_code notAnAddress;
    auto listenAddress = boost::asio::ip::make_address(options.listen, notAnAddress);
    if (!notAnAddress) settings.ownListener.listenAddress = listenAddress;

    OnceLog logOnce;
    Handler handleRequest = makeRequestHandler(settings, logOnce);
    // From here on the status signal is caught, so that it cannot end a
    // program that has said it is up.
    FiguresReporter figures(logOnce);

    writeStdout(bannerText(version));
    std::string reachable = joined(localIPv4s(options.listen));

    logLine("relay on :%d · listen %s · %s · reachable at: %s",
            {settings.relayPort, options.listen, settings.allowDesc, reachable});
    if (bound.fellBack)
        logLine(">>> PORT :%d WAS BUSY — using :%d instead. Enter <host>:%d in the page. <<<",
                {options.port, settings.relayPort, settings.relayPort});
    if (!settings.staticRoot.empty())
        logLine("serving the game page from %s — open http://127.0.0.1:%d/ to play",
                {settings.staticRoot, settings.relayPort});
    logLine("skarnveld %s up — ctrl-c to stop; destinations print once, on first use", {version});

    ignoreBrokenPipeSignal();
    Server server(std::move(handleRequest), defaultWorkerCount());
    figures.start(settings.relayPort, [&server] { return server.headBudget().held(); });
    auto error = server.serve(*bound.listener, [&figures] { figures.serving(); });
    logLine("serve: %v", {error});
    flushLog();
    std::_Exit(1);  // connections in progress end with the process
}

} // namespace

#ifdef _WIN32
// The wide entry point (linked with -municode) receives every character of
// the command line.
int wmain(int argc, wchar_t** argv) { return run(commandLineWords(argc, argv)); }
#else
int main(int argc, char** argv) { return run(commandLineWords(argc, argv)); }
#endif
