// Both directions busy at once: many bridges, churned, each browser sending
// messages of up to 4 MiB (some as one frame in one write, some in
// fragments) while its destination writes up to 4 MiB at a time flat out,
// and each side reading all that comes. The program runs on one processor
// and this client on the others (soak_client.cpp), its bridges shared among
// a few threads, so that the peers keep up: a relay direction whose peers
// always have more and always have room must still let the other direction
// run. Each thread has its own io_context, destination and bridges; they
// share nothing but the program's end, and their figures and failures are
// summed once they are done.
//
// What is checked, bridge by bridge:
// - every byte either side receives is the next byte of what the other
//   side sent (never more than it sent);
// - neither direction stands still: while bytes are on their way in one
//   direction, some must arrive within stall_seconds, and something must
//   happen on the bridge within that time until it has ended;
// - both streams arrive whole, and the bridge ends: by the destination's
//   FIN after its last bytes, or by the browser's close frame, answered;
// and at the end the program holds as many descriptors as when idle.

#include "bridge_churn.hpp"
#include "soak_scenarios.hpp"
#include "support/processors.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace skarnveld::soak {

std::vector<Setting> bothWaysSettings() {
    return {
        {"concurrent", 50, 20, "bridges open at once"},
        {"bridges", 1e9, 1e9, "bridges in all (the time below usually ends the run first)"},
        {"minutes", 6, 0.5, "no new bridges after this"},
        {"messages", 6, 4, "most messages a browser sends (at least one)"},
        {"message_mib", 4, 4, "largest browser message and largest destination write"},
        {"burst_percent", 50, 50, "share of messages written as one frame in one write; the rest in 2 to 8 fragments"},
        {"flood_mib", 16, 8, "least a destination writes; it goes on until the browser's messages have all come"},
        {"stall_seconds", 10, 10,
         "a direction with bytes on their way and none arriving for this long has stalled, and so has a bridge "
         "on which nothing happens"},
        {"bridge_seconds", 300, 60, "bound on each bridge's life"},
        {"threads", 4, 4, "threads of this client, each with its share of the bridges (at most one per processor)"},
    };
}

namespace {

// One direction's bytes: what the sender has handed to a write (counted
// before the write: the reader may have them before the writer resumes) and
// what has arrived, and when it last moved.
struct Flow {
    std::uint64_t sent = 0;
    std::uint64_t got = 0;
    Clock::time_point moved = Clock::now();

    void sending(std::uint64_t n) {
        if (sent == got) moved = Clock::now();  // nothing was on its way: the wait starts now
        sent += n;
    }
    void arrived(std::uint64_t n) {
        got += n;
        moved = Clock::now();
    }
    bool stalledFor(Clock::time_point now, Clock::duration limit) const { return sent > got && now - moved > limit; }
};

struct Message {
    std::uint64_t size = 0;
    int fragments = 1;  // 1: one frame, in one write
};

struct Bridge : ChurnedBridge {
    using ChurnedBridge::ChurnedBridge;

    bool destinationEnds = false;  // with a FIN; else the browser ends with a close frame
    std::vector<Message> messages;
    std::uint64_t planB = 0;  // the browser's messages' bytes
    std::uint64_t flood = 0;  // the least the destination writes
    std::uint64_t seedB = 0, seedD = 0;

    Flow toDest, toBrowser;
    bool browserEnded = false;

    std::string describe() const {
        char text[512];
        std::snprintf(text, sizeof text,
                      "bridge %llu (%s ends it, %zu messages): browser to destination %llu of %llu bytes arrived "
                      "(%llu planned), destination to browser %llu of %llu arrived; %s%s%s%s",
                      static_cast<unsigned long long>(number), destinationEnds ? "the destination" : "the browser",
                      messages.size(), static_cast<unsigned long long>(toDest.got),
                      static_cast<unsigned long long>(toDest.sent), static_cast<unsigned long long>(planB),
                      static_cast<unsigned long long>(toBrowser.got), static_cast<unsigned long long>(toBrowser.sent),
                      attached ? "destination reached" : "destination never reached",
                      destWriterDone ? ", destination done writing" : "", closeSent ? ", close frame sent" : "",
                      browserEnded ? (closeReceived ? ", browser ended after a close frame" : ", browser ended")
                                   : "");
        return text;
    }
};

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "browser to destination stalled: bridge 7 had 3145728 bytes on their way, 1048576 arrived, none for 10.0 s"
std::string stallText(const char* direction, const Bridge& b, const Flow& flow, Clock::time_point now) {
    char text[256];
    std::snprintf(text, sizeof text, "%s: bridge %llu, %llu bytes sent, %llu arrived, none for %.1f s", direction,
                  static_cast<unsigned long long>(b.number), static_cast<unsigned long long>(flow.sent),
                  static_cast<unsigned long long>(flow.got), secondsOf(now - flow.moved));
    return text;
}

// What one thread's bridges did.
struct Tally {
    std::uint64_t opened = 0, whole = 0, endedByDestination = 0;
    std::uint64_t bursts = 0, fragmented = 0, fragments = 0, largestSent = 0;
    std::uint64_t bytesToDest = 0, bytesToBrowser = 0;

    void add(const Tally& other) {
        opened += other.opened;
        whole += other.whole;
        endedByDestination += other.endedByDestination;
        bursts += other.bursts;
        fragmented += other.fragmented;
        fragments += other.fragments;
        largestSent = std::max(largestSent, other.largestSent);
        bytesToDest += other.bytesToDest;
        bytesToBrowser += other.bytesToBrowser;
    }
};

// One thread's share: its own event loop, destination, failures and figures.
struct Lane {
    asio::io_context io{1};
    Peer peer{io};
    Report report;
    Tally tally;
    std::size_t concurrent = 0;
    std::uint64_t total = 0;
    std::uint64_t firstNumber = 0, numberStep = 1;  // bridge numbers unique across the lanes
    std::uint64_t seed = 0;
    std::atomic<bool> done{false};
    std::thread thread;
};

class BothWays : public BridgeChurn<Bridge> {
public:
    BothWays(Lane& lane, int programPort, const std::atomic<bool>& programEnded, const Settings& settings)
        : BridgeChurn(lane.io, ChurnLimits{lane.concurrent, lane.total, settings.duration("minutes", 60),
                                           settings.duration("bridge_seconds")}),
          lane_(lane),
          programPort_(programPort),
          programEnded_(programEnded),
          messages_(static_cast<int>(std::max(1L, settings.whole("messages")))),
          largest_(static_cast<std::uint64_t>(settings["message_mib"] * 1024 * 1024)),
          burstPercent_(settings["burst_percent"]),
          flood_(static_cast<std::uint64_t>(settings["flood_mib"] * 1024 * 1024)),
          stallLimit_(settings.duration("stall_seconds")),
          random_(lane.seed),
          readBuffer_(maxMessage) {}

private:
    std::shared_ptr<Bridge> plan(std::uint64_t number) override;
    asio::awaitable<void> runBridge(std::shared_ptr<Bridge> b) override;
    bool programEnded() override { return programEnded_; }
    bool failedOnLook(Bridge& b, Clock::time_point now) override;
    std::uint64_t size() { return std::max<std::uint64_t>(1, randomSize(random_, largest_)); }
    asio::awaitable<void> browserWrites(std::shared_ptr<Bridge> b);
    asio::awaitable<void> browserReader(std::shared_ptr<Bridge> b);
    void attach(std::shared_ptr<Bridge> b, tcp::socket socket);
    asio::awaitable<void> destReader(std::shared_ptr<Bridge> b);
    asio::awaitable<void> destWriter(std::shared_ptr<Bridge> b);
    void judge(Bridge& b);

    Lane& lane_;
    int programPort_;
    const std::atomic<bool>& programEnded_;  // the coordinating thread watches the program
    int messages_;
    std::uint64_t largest_;
    double burstPercent_;
    std::uint64_t flood_;
    Clock::duration stallLimit_;
    std::mt19937_64 random_;
    // Every read of this thread: its bytes are checked before the next wait.
    std::vector<std::uint8_t> readBuffer_;
};

std::shared_ptr<Bridge> BothWays::plan(std::uint64_t number) {
    auto b = std::make_shared<Bridge>(lane_.io, lane_.report);
    b->number = lane_.firstNumber + number * lane_.numberStep;
    b->destinationEnds = number % 2 == 0;
    std::uniform_int_distribution<int> count(1, messages_);
    std::uniform_real_distribution<double> percent(0, 100);
    std::uniform_int_distribution<int> pieces(2, 8);
    for (int i = count(random_); i > 0; --i) {
        Message m;
        m.size = size();
        if (percent(random_) >= burstPercent_)
            m.fragments = static_cast<int>(std::min<std::uint64_t>(pieces(random_), m.size));
        b->messages.push_back(m);
        b->planB += m.size;
    }
    b->flood = flood_;
    std::uniform_int_distribution<std::uint64_t> seed(0, testing::StreamPattern::period - 1);
    b->seedB = seed(random_);
    b->seedD = seed(random_);
    return b;
}

// Neither direction, nor the bridge as a whole, may stand still.
bool BothWays::failedOnLook(Bridge& b, Clock::time_point now) {
    if (b.toDest.stalledFor(now, stallLimit_))
        b.fail("stalled: browser to destination",
               stallText("browser to destination", b, b.toDest, now) + "; " + b.describe());
    else if (b.toBrowser.stalledFor(now, stallLimit_))
        b.fail("stalled: destination to browser",
               stallText("destination to browser", b, b.toBrowser, now) + "; " + b.describe());
    else if (now - b.lastEvent > stallLimit_)
        b.fail("stalled: nothing happened",
               "for " + std::to_string(static_cast<int>(secondsOf(now - b.lastEvent))) + " s: " + b.describe());
    return b.failed;
}

asio::awaitable<void> BothWays::runBridge(std::shared_ptr<Bridge> b) {
    auto& ws = b->browser;
    Peer::Handler attachHere = [this, b](tcp::socket socket) { attach(b, std::move(socket)); };
    if (co_await b->reach(programPort_, lane_.peer, attachHere, within(stallLimit_))) {
        b->poke();
        auto executor = co_await asio::this_coro::executor;
        launch(executor, browserReader(b));
        co_await b->waitUntil([&] { return b->attached || b->browserEnded || b->failed; });
        if (!b->attached && !b->failed) b->fail("destination never reached", b->describe());
        if (b->attached) co_await browserWrites(b);
        if (!b->destinationEnds) {
            // Once everything has come both ways, the browser ends the bridge.
            co_await b->waitUntil([&] {
                return (b->destWriterDone && b->toBrowser.got == b->toBrowser.sent &&
                        b->toDest.got == b->toDest.sent) ||
                       b->browserEnded || b->failed;
            });
            if (!b->browserEnded && !b->failed) {
                b->closeSent = true;
                co_await ws.sendRaw(closeFrame());
            }
        }
        co_await b->waitUntil([&] { return b->browserEnded || b->failed; });
    }
    error_code ignored;
    ws.socket.close(ignored);
    // A destination that comes after a failure is dropped by attach(); one
    // that came ends once its connection does (a failure closes it).
    co_await b->waitUntil([&] { return b->destDone || !b->attached; });
    judge(*b);
}

asio::awaitable<void> BothWays::browserWrites(std::shared_ptr<Bridge> b) {
    auto& ws = b->browser;
    std::uint64_t offset = 0;
    for (const Message& m : b->messages) {
        std::uint64_t left = m.size;
        for (int i = 0; i < m.fragments && !b->failed && !b->browserEnded; ++i) {
            bool last = i == m.fragments - 1;
            // Fragments of random sizes, each at least one byte.
            std::uint64_t most = left - static_cast<std::uint64_t>(m.fragments - 1 - i);
            std::uint64_t n = last ? left : std::uniform_int_distribution<std::uint64_t>(1, most)(random_);
            b->toDest.sending(n);
            b->writing = true;
            auto ec = co_await ws.sendPatternFrame(offset, b->seedB, n, i == 0, last);
            b->writing = false;
            if (ec) co_return;  // the reader sees the end; judge() counts what is missing
            offset += n;
            left -= n;
        }
        if (b->failed || b->browserEnded) co_return;
        auto& tally = lane_.tally;
        if (m.fragments == 1) ++tally.bursts;
        else {
            ++tally.fragmented;
            tally.fragments += static_cast<std::uint64_t>(m.fragments);
        }
        tally.largestSent = std::max(tally.largestSent, m.size);
    }
}

asio::awaitable<void> BothWays::browserReader(std::shared_ptr<Bridge> b) {
    auto check = [&](const std::uint8_t* data, std::size_t n) {
        if (b->toBrowser.got + n > b->toBrowser.sent) {
            b->fail("bytes nobody sent", "browser side: " + b->describe());
            return false;
        }
        if (std::memcmp(data, pattern().at(b->toBrowser.got, b->seedD), n) != 0) {
            b->fail("bytes differ",
                    "browser side near offset " + std::to_string(b->toBrowser.got) + ": " + b->describe());
            return false;
        }
        b->toBrowser.arrived(n);
        return true;
    };
    auto [status, ec] = co_await b->readFromProgram(readBuffer_, check);
    if (status == FrameReader::Status::bad) b->fail("bad frame from the program", b->describe());
    b->browserEnded = true;
    b->poke();
}

void BothWays::attach(std::shared_ptr<Bridge> b, tcp::socket socket) {
    if (!b->attach(std::move(socket))) return;
    auto executor = b->dest->get_executor();
    launch(executor, destReader(b));
    launch(executor, destWriter(b));
}

asio::awaitable<void> BothWays::destReader(std::shared_ptr<Bridge> b) {
    for (;;) {
        std::span<std::uint8_t> buffer(readBuffer_);
        auto [ec, n] = co_await readSome(*b->dest, buffer);
        if (ec || n == 0) break;
        if (b->toDest.got + n > b->toDest.sent) {
            b->fail("bytes nobody sent", "destination side: " + b->describe());
            break;
        }
        if (std::memcmp(buffer.data(), pattern().at(b->toDest.got, b->seedB), n) != 0) {
            b->fail("bytes differ", "destination side near offset " + std::to_string(b->toDest.got) + ": " +
                                         b->describe());
            break;
        }
        b->toDest.arrived(n);
        b->poke();
    }
    b->destReaderDone = true;
    b->destPartDone();
}

// Flat out: the next write as soon as the last is taken, until it has
// written its share and the browser's messages have all come.
asio::awaitable<void> BothWays::destWriter(std::shared_ptr<Bridge> b) {
    bool writeFailed = false;
    std::vector<asio::const_buffer> runs;
    while (!b->failed && !b->destReaderDone && (b->toBrowser.sent < b->flood || b->toDest.got < b->planB)) {
        std::uint64_t n = size();
        std::uint64_t offset = b->toBrowser.sent;
        b->toBrowser.sending(n);
        runs.clear();
        pattern().forEachRun(offset, b->seedD, n, false, [&](const std::uint8_t* run, std::size_t length) {
            runs.push_back(asio::buffer(run, length));
        });
        auto [ec, written] = co_await asio::async_write(*b->dest, runs, asTuple);
        if (ec) {
            writeFailed = true;
            break;
        }
    }
    if (b->destinationEnds && !writeFailed && !b->failed && !b->destReaderDone) {
        error_code ignored;
        b->dest->shutdown(tcp::socket::shutdown_send, ignored);
    }
    b->destWriterDone = true;
    b->poke();
    b->destPartDone();
}

void BothWays::judge(Bridge& b) {
    auto& tally = lane_.tally;
    tally.bytesToDest += b.toDest.got;
    tally.bytesToBrowser += b.toBrowser.got;
    if (b.failed) return;
    if (b.toDest.got != b.planB || b.toDest.sent != b.planB)
        b.fail("browser's messages lost", b.describe());
    else if (b.toBrowser.got != b.toBrowser.sent || !b.destWriterDone)
        b.fail("destination's bytes lost", b.describe());
    else if (!b.destinationEnds && !b.closeReceived)
        b.fail("close frame not answered", b.describe());
    else {
        ++tally.whole;
        if (b.destinationEnds) ++tally.endedByDestination;
    }
}

} // namespace

namespace {

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// Runs one lane's bridges on the calling thread until they are all done.
void runLane(Lane& lane, int programPort, const std::atomic<bool>& programEnded, const Settings& settings) {
    try {
        BothWays run(lane, programPort, programEnded, settings);
        asio::co_spawn(lane.io, run.runAll(), [&lane](std::exception_ptr failure) {
            lane.peer.stop();
            lane.io.stop();
            if (failure) std::rethrow_exception(failure);
        });
        lane.io.run();
        lane.tally.opened = run.opened();
    } catch (const std::exception& e) {
        lane.report.fail("internal", e.what());
    }
    lane.done = true;
}

} // namespace

asio::awaitable<void> bothWays(Env& env, const Settings& settings) {
    auto concurrent = static_cast<std::size_t>(std::max(1L, settings.whole("concurrent")));
    auto total = static_cast<std::uint64_t>(settings["bridges"]);
    // At most one thread per processor left to us (soak_client keeps this
    // thread off the program's).
    auto threads = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1L, settings.whole("threads"))), 1,
                                           std::min(concurrent, testing::processorsOfThisThread()));
    std::atomic<bool> programEnded{false};
    std::vector<std::unique_ptr<Lane>> lanes;
    for (std::size_t k = 0; k < threads; ++k) {
        auto lane = std::make_unique<Lane>();
        lane->concurrent = concurrent / threads + (k < concurrent % threads ? 1 : 0);
        lane->total = total / threads + (k < total % threads ? 1 : 0);
        lane->firstNumber = k;
        lane->numberStep = threads;
        lane->seed = env.seed + 0x9e3779b97f4a7c15ull * k;
        lanes.push_back(std::move(lane));
    }
    auto start = Clock::now();
    for (auto& lane : lanes)
        lane->thread = std::thread(runLane, std::ref(*lane), env.program.port(), std::cref(programEnded),
                                   std::cref(settings));

    // The lanes end by themselves (no new bridges after `minutes`, and each
    // bridge within its bound); this bound only guards against a fault here.
    auto bound = settings.duration("minutes", 60) + settings.duration("bridge_seconds") + 60s;
    auto allDone = [&] {
        return std::all_of(lanes.begin(), lanes.end(), [](const auto& lane) { return lane->done.load(); });
    };
    while (!allDone() && Clock::now() - start < bound) {
        co_await sleepFor(250ms);
        if (!programEnded) {
            if (auto how = env.program.ended()) {
                programEnded = true;
                env.report.fail("program ended", "during the run: " + *how);
            }
        }
    }
    if (!allDone()) {
        env.report.fail("internal", "the client's threads had not finished after " +
                                        secondsText(secondsOf(Clock::now() - start)));
        for (auto& lane : lanes) lane->io.stop();
    }
    double seconds = secondsOf(Clock::now() - start);
    Tally tally;
    std::uint64_t strays = 0;
    for (auto& lane : lanes) {
        lane->thread.join();
        tally.add(lane->tally);
        env.report.add(lane->report);
        strays += lane->peer.strays();
    }

    int fdsAfter = -1;
    if (!programEnded) fdsAfter = co_await expectIdleDescriptors(env.program, env.idleFds, "both ways", env.report);
    if (strays > 0)
        env.report.fail("stray destination connections",
                        std::to_string(strays) + " connections reached a destination without a bridge's name");

    figure("bridges", std::to_string(tally.opened) + " (" + std::to_string(concurrent) + " open at once, on " +
                          std::to_string(threads) + " threads), " + std::to_string(tally.whole) +
                          " whole both ways, " + std::to_string(tally.endedByDestination) +
                          " ended by the destination");
    figure("browser messages", std::to_string(tally.bursts) + " in one frame, " + std::to_string(tally.fragmented) +
                                   " fragmented (" + std::to_string(tally.fragments) + " frames), largest " +
                                   std::to_string(tally.largestSent) + " bytes");
    figure("bytes checked, browser to destination", std::to_string(tally.bytesToDest) + " (" +
                                                        mib(tally.bytesToDest) + ")");
    figure("bytes checked, destination to browser", std::to_string(tally.bytesToBrowser) + " (" +
                                                        mib(tally.bytesToBrowser) + ")");
    figure("stalls", env.report.count("stalled: browser to destination") +
                         env.report.count("stalled: destination to browser") +
                         env.report.count("stalled: nothing happened"));
    figure("peak RSS", std::to_string(env.program.peakRssKib()) + " KiB");
    figure("descriptors idle / after", std::to_string(env.idleFds) + " / " + std::to_string(fdsAfter));
    figure("duration", secondsText(seconds));
}

} // namespace skarnveld::soak
