// Fault scenarios: backpressure both ways, running out of descriptors and
// coming back, and hostile input. Each ends with the program's descriptor
// count back at its idle count.

#include "soak_scenarios.hpp"

#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace skarnveld::soak {

namespace {

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", value);
    return text;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Checks bytes of the pattern stream `seed` as they arrive, in order, never
// more than `sent`.
struct StreamCheck {
    std::uint64_t seed = 0;
    std::uint64_t got = 0;
    bool wrong = false;

    bool operator()(const std::uint8_t* data, std::size_t n, std::uint64_t sent) {
        if (got + n > sent || std::memcmp(data, pattern().at(got, seed), n) != 0) {
            wrong = true;
            return false;
        }
        got += n;
        return true;
    }
};

// One round trip of `message` through an echoing bridge within `limit`.
asio::awaitable<bool> echoOnce(WsClient& client, std::string message, Clock::duration limit) {
    auto deadline = within(limit);
    if (co_await client.sendBytes(message, deadline)) co_return false;
    co_return co_await client.receiveExactly(message, deadline);
}

Peer::Handler echoHandler(asio::any_io_executor executor) {
    return [executor](tcp::socket socket) { launch(executor, echoUntilEnd(std::move(socket))); };
}

Peer::Handler sinkHandler(asio::any_io_executor executor) {
    return [executor](tcp::socket socket) { launch(executor, sinkUntilEnd(std::move(socket))); };
}

// A fresh bridge to an echoing destination carries one message both ways
// within `limit`.
asio::awaitable<bool> bridgeWorks(Env& env, Clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    WsClient client(env.io);
    auto echo = echoHandler(executor);
    auto error = co_await openBridge(client, env.program.port(), env.peer, echo, limit);
    std::string message(1024, 'e');
    bool echoed = error.empty() && co_await echoOnce(client, message, limit);
    if (echoed) co_await client.sendRaw(closeFrame());
    error_code ignored;
    client.socket.close(ignored);
    co_return echoed;
}

// Ends a connection one of three ways, by `which`.
asio::awaitable<void> endSomehow(WsClient& client, std::size_t which) {
    error_code ignored;
    switch (which % 3) {
    case 0: co_await client.sendRaw(closeFrame()); break;
    case 1: client.socket.shutdown(tcp::socket::shutdown_send, ignored); break;
    default: resetNow(client.socket); break;
    }
    client.socket.close(ignored);
}

} // namespace

// ---- Backpressure ----
//
// Bridges whose browser stops reading while the destination sends, and
// bridges whose destination stops reading while the browser sends: each
// sender goes on until its writes stop completing. With no queues in the
// program, its memory grows by at most a few hundred KiB per such bridge, a
// sender can push only what the socket buffers and one message hold, and a
// healthy bridge beside them still echoes. Then the readers read again and
// every stream must arrive whole.

std::vector<Setting> backpressureSettings() {
    return {
        {"stalled", 50, 8, "bridges stalled each way"},
        {"quiet_seconds", 1, 0.5, "a sender whose write has not completed for this long is held back"},
        {"rss_kib_per_bridge", 640, 640,
         "bound on the program's memory growth per stalled bridge: one message of up to 256 KiB held while its "
         "write waits, room for it to have grown, the read buffers (0: not checked)"},
        {"cap_mib", 64, 64, "a sender that gets this much past a reader that reads nothing has met a queue"},
        {"round_trips", 100, 20, "1 KiB round trips on the healthy bridge, each within 5 s"},
    };
}

namespace {

struct Stalled {
    explicit Stalled(asio::io_context& io) : browser(io) {}
    WsClient browser;
    std::optional<tcp::socket> dest;
    bool browserSends = false;  // else the destination sends
    std::uint64_t seed = 0;
    std::uint64_t sent = 0;
    Clock::time_point lastProgress;
    bool stop = false;
    bool writerDone = false;
    bool overCap = false;
    error_code writeError;
    StreamCheck check;
};

asio::awaitable<void> stalledWriter(std::shared_ptr<Stalled> s, std::uint64_t cap, std::uint64_t randomSeed) {
    std::mt19937_64 random(randomSeed);
    s->lastProgress = Clock::now();
    while (!s->stop) {
        if (s->sent >= cap) {
            s->overCap = true;
            break;
        }
        std::size_t size = randomSize(random);
        std::uint64_t offset = s->sent;
        s->sent += size;
        error_code ec;
        if (s->browserSends) {
            ec = co_await s->browser.sendPattern(offset, s->seed, size);
        } else {
            auto [writeError, n] =
                co_await asio::async_write(*s->dest, asio::buffer(pattern().at(offset, s->seed), size), asTuple);
            ec = writeError;
        }
        if (ec) {
            s->writeError = ec;
            break;
        }
        s->lastProgress = Clock::now();
    }
    s->writerDone = true;
}

// Reads the stalled stream to its end once the writer has stopped; false
// when the bytes are wrong or do not all come within `limit`.
asio::awaitable<bool> drainStalled(std::shared_ptr<Stalled> s, Clock::duration limit) {
    auto end = Clock::now() + limit;
    s->check.seed = s->seed;
    auto check = [&](const std::uint8_t* data, std::size_t n) { return s->check(data, n, s->sent); };
    tcp::socket& socket = s->browserSends ? *s->dest : s->browser.socket;
    if (!s->browserSends) s->browser.feedEarly(check);
    while (!(s->writerDone && s->check.got == s->sent) && !s->check.wrong && Clock::now() < end) {
        auto buffer = sharedReadBuffer();
        auto [ec, n] = co_await readSome(socket, buffer, within(200ms));
        if (ec == asio::error::timed_out) continue;  // nothing yet: the writer may still be finishing
        if (ec || n == 0) break;
        if (s->browserSends) check(buffer.data(), n);
        else if (s->browser.frames.feed(buffer.data(), n, check) != FrameReader::Status::more) break;
    }
    co_return s->writerDone && s->check.got == s->sent && !s->check.wrong;
}

} // namespace

namespace {

using StalledGroup = std::vector<std::shared_ptr<Stalled>>;

struct StallPlan {
    std::size_t count = 0;
    Clock::duration quiet{};
    std::uint64_t cap = 0;
    double rssKibPerBridge = 0;
};

const char* const phaseNames[2] = {"browser does not read", "destination does not read"};

// `plan.count` bridges whose browser (phase 0) or destination (phase 1)
// reads nothing while the other side sends.
asio::awaitable<StalledGroup> openStalled(Env& env, const StallPlan& plan, int phase, std::mt19937_64& random) {
    auto executor = co_await asio::this_coro::executor;
    StalledGroup group;
    for (std::size_t i = 0; i < plan.count; ++i) {
        auto s = std::make_shared<Stalled>(env.io);
        s->browserSends = phase == 1;
        s->seed = random() % testing::StreamPattern::period;
        Peer::Handler keep = [s](tcp::socket socket) { s->dest.emplace(std::move(socket)); };
        auto error = co_await openBridge(s->browser, env.program.port(), env.peer, keep);
        if (!error.empty()) {
            env.report.fail("bridge not opened", phaseNames[phase] + std::string(": ") + error);
            continue;
        }
        launch(executor, stalledWriter(s, plan.cap, random()));
        group.push_back(s);
    }
    co_return group;
}

// Waits up to 60 s for every sender to be held back (its write pending for
// `plan.quiet`); reports senders that met no backpressure or ended. The
// bytes pushed in all.
asio::awaitable<std::uint64_t> expectHeldBack(Env& env, const StalledGroup& group, const StallPlan& plan,
                                              const char* phaseName) {
    auto heldBack = [&] {
        auto now = Clock::now();
        for (auto& s : group)
            if (!s->writerDone && now - s->lastProgress < plan.quiet) return false;
        return true;
    };
    auto waitStart = Clock::now();
    while (!heldBack() && Clock::now() - waitStart < 60s) co_await sleepFor(100ms);
    std::uint64_t pushed = 0;
    for (auto& s : group) {
        pushed += s->sent;
        if (s->overCap)
            env.report.fail("no backpressure", std::string(phaseName) + ": a sender got " + mib(s->sent) +
                                                   " past a reader that reads nothing");
        else if (s->writerDone)
            env.report.fail("stalled bridge ended",
                            std::string(phaseName) + ": the sender's write failed: " + s->writeError.message());
    }
    if (!heldBack()) env.report.fail("senders never held back", std::string(phaseName) + ": within 60 s");
    co_return pushed;
}

// The program's memory growth per stalled bridge, from `rssBefore` to
// `rssAfter`, printed and checked against the plan's bound.
void judgeStalledMemory(Env& env, const StalledGroup& group, const StallPlan& plan, const char* phaseName,
                        std::uint64_t pushed, long rssBefore, long rssAfter) {
    double perBridge = group.empty() ? 0 : double(rssAfter - rssBefore) / double(group.size());
    char text[160];
    std::snprintf(text, sizeof text, "%zu bridges, %s pushed before the senders were held back (%s each), "
                  "RSS +%ld KiB (%.0f KiB per bridge)",
                  group.size(), mib(pushed).c_str(), mib(group.empty() ? 0 : pushed / group.size()).c_str(),
                  rssAfter - rssBefore, perBridge);
    figure(phaseName, text);
    if (plan.rssKibPerBridge > 0 && perBridge > plan.rssKibPerBridge)
        env.report.fail("memory grows with stalled bridges",
                        std::string(phaseName) + ": " + std::to_string(static_cast<long>(perBridge)) +
                            " KiB per bridge, more than " + std::to_string(static_cast<long>(plan.rssKibPerBridge)));
}

// A healthy bridge beside the stalled ones carries `trips` round trips of
// 1 KiB, each within 5 s.
asio::awaitable<void> expectHealthyBeside(Env& env, long trips) {
    auto executor = co_await asio::this_coro::executor;
    WsClient client(env.io);
    auto echo = echoHandler(executor);
    auto error = co_await openBridge(client, env.program.port(), env.peer, echo);
    if (!error.empty()) env.report.fail("healthy bridge", "not opened beside the stalled ones: " + error);
    double slowest = 0;
    if (!error.empty()) trips = 0;
    for (long i = 0; i < trips; ++i) {
        std::string message(1024, static_cast<char>('a' + i % 26));
        auto tripStart = Clock::now();
        if (!co_await echoOnce(client, message, 5s)) {
            env.report.fail("healthy bridge", "round trip " + std::to_string(i) + " did not come back within 5 s");
            break;
        }
        slowest = std::max(slowest, since(tripStart));
    }
    char text[96];
    std::snprintf(text, sizeof text, "%ld round trips of 1 KiB, slowest %.1f ms", trips, slowest * 1000);
    figure("healthy bridge beside them", text);
    co_await endSomehow(client, 0);
}

// The readers read again: every stream must arrive whole.
asio::awaitable<void> expectStreamsWhole(Env& env, const StalledGroup& all) {
    for (auto& s : all) s->stop = true;
    std::uint64_t checked = 0;
    std::size_t whole = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto& s = all[i];
        if (co_await drainStalled(s, 60s)) ++whole;
        else
            env.report.fail("stalled stream not whole after reading again",
                            std::string(s->browserSends ? "browser to destination" : "destination to browser") +
                                ": " + std::to_string(s->check.got) + " of " + std::to_string(s->sent) +
                                (s->check.wrong ? " bytes, then wrong bytes" : " bytes"));
        checked += s->check.got;
        error_code ignored;
        co_await endSomehow(s->browser, i);
        if (s->dest) s->dest->close(ignored);
    }
    figure("after reading again", std::to_string(whole) + " of " + std::to_string(all.size()) + " streams whole, " +
                                      mib(checked) + " checked");
}

} // namespace

asio::awaitable<void> backpressure(Env& env, const Settings& settings) {
    auto start = Clock::now();
    StallPlan plan;
    plan.count = static_cast<std::size_t>(settings.whole("stalled"));
    plan.quiet = settings.duration("quiet_seconds");
    plan.cap = static_cast<std::uint64_t>(settings["cap_mib"] * 1024 * 1024);
    plan.rssKibPerBridge = settings["rss_kib_per_bridge"];
    std::mt19937_64 random(env.seed);
    StalledGroup all;

    long rssIdle = co_await settledRss(env.program);
    long rssBefore = rssIdle;
    for (int phase = 0; phase < 2; ++phase) {
        auto group = co_await openStalled(env, plan, phase, random);
        auto pushed = co_await expectHeldBack(env, group, plan, phaseNames[phase]);
        long rssAfter = co_await settledRss(env.program);
        judgeStalledMemory(env, group, plan, phaseNames[phase], pushed, rssBefore, rssAfter);
        rssBefore = rssAfter;
        all.insert(all.end(), group.begin(), group.end());
    }
    co_await expectHealthyBeside(env, settings.whole("round_trips"));
    figure("peak RSS", std::to_string(env.program.peakRssKib()) + " KiB (idle " + std::to_string(rssIdle) + " KiB)");
    co_await expectStreamsWhole(env, all);
    int fdsAfter = co_await expectIdleDescriptors(env.program, env.idleFds, "backpressure", env.report);
    figure("descriptors idle / after", std::to_string(env.idleFds) + " / " + std::to_string(fdsAfter));
    figure("duration", seconds(since(start)));
}

// ---- Descriptor exhaustion and recovery ----
//
// The program runs with 256 descriptors. Bridges are opened until one fails,
// then plain connections until it logs that accepting failed; everything
// is closed, and /ping and a bridge must work again within a bound.

std::vector<Setting> exhaustionSettings() {
    return {
        {"rounds", 3, 1, "times the program is run out of descriptors"},
        {"most_connections", 600, 600, "bound on the connections opened per round"},
        {"recovery_seconds", 10, 10, "bound on /ping and a bridge working again"},
    };
}

namespace {

std::size_t countLines(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

std::string lastLineWith(const std::string& text, std::string_view what) {
    auto at = text.rfind(what);
    if (at == std::string::npos) return {};
    auto begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

} // namespace

namespace {

constexpr std::string_view acceptError = "http: Accept error:";

// What a round holds open to run the program out of descriptors.
struct Exhausting {
    std::vector<std::unique_ptr<WsClient>> bridges;
    std::vector<tcp::socket> plain;
    std::string bridgeError;  // why the next bridge did not open
    bool acceptFailed = false;
};

// Bridges until one fails, then plain connections until the program logs
// that accepting failed; at most `most` in all.
asio::awaitable<void> runOutOfDescriptors(Env& env, std::size_t most, Exhausting& held) {
    auto sink = sinkHandler(co_await asio::this_coro::executor);
    while (held.bridges.size() + held.plain.size() < most) {
        auto client = std::make_unique<WsClient>(env.io);
        held.bridgeError = co_await openBridge(*client, env.program.port(), env.peer, sink, 2s);
        if (!held.bridgeError.empty()) break;
        held.bridges.push_back(std::move(client));
    }
    std::size_t errorsBefore = countLines(env.program.log(), acceptError);
    while (!held.acceptFailed && held.bridges.size() + held.plain.size() < most) {
        auto socket = co_await connectTo(env.program.port(), 2s);
        if (socket) held.plain.push_back(std::move(*socket));
        co_await sleepFor(20ms);
        held.acceptFailed = countLines(env.program.log(), acceptError) > errorsBefore;
    }
}

// Closes everything held; then /ping and a bridge must work again within
// `recovery`, and the descriptors come back to idle.
asio::awaitable<void> expectRecovery(Env& env, Exhausting& held, Clock::duration recovery, const std::string& when) {
    for (std::size_t i = 0; i < held.bridges.size(); ++i) co_await endSomehow(*held.bridges[i], i);
    for (std::size_t i = 0; i < held.plain.size(); ++i) {
        if (i % 2) resetNow(held.plain[i]);
        error_code ignored;
        held.plain[i].close(ignored);
    }
    auto closed = Clock::now();
    bool pinged = co_await pingWithin(env.program.port(), recovery);
    bool bridged = pinged && co_await bridgeWorks(env, recovery);
    if (!pinged) env.report.fail("no recovery", when + ": /ping did not answer within the bound");
    else if (!bridged) env.report.fail("no recovery", when + ": a bridge did not echo within the bound");
    else figure(when + " recovered", "/ping and a bridge worked " + seconds(since(closed)) + " after closing");
    co_await expectIdleDescriptors(env.program, env.idleFds, when, env.report);
    figure(when + " descriptors back to idle", seconds(since(closed)) + " after closing");
}

} // namespace

asio::awaitable<void> exhaustion(Env& env, const Settings& settings) {
    auto start = Clock::now();
    long rounds = settings.whole("rounds");
    std::size_t most = static_cast<std::size_t>(settings.whole("most_connections"));
    auto recovery = settings.duration("recovery_seconds");
    int peakFds = 0;
    for (long round = 0; round < rounds; ++round) {
        std::string when = "round " + std::to_string(round + 1);
        auto roundStart = Clock::now();
        Exhausting held;
        co_await runOutOfDescriptors(env, most, held);
        peakFds = std::max(peakFds, env.program.fds());
        if (!held.acceptFailed)
            env.report.fail("accept never failed", when + ": " + std::to_string(held.bridges.size()) +
                                                       " bridges and " + std::to_string(held.plain.size()) +
                                                       " connections open");
        // Let the accept loop retry a few times before anything is let go.
        co_await sleepFor(1500ms);
        if (auto how = env.program.ended()) {
            env.report.fail("program ended", when + ", out of descriptors: " + *how);
            co_return;
        }
        figure(when, std::to_string(held.bridges.size()) + " bridges (the next: " + held.bridgeError + "), then " +
                         std::to_string(held.plain.size()) + " connections, in " + seconds(since(roundStart)) +
                         ", until: " + lastLineWith(env.program.log(), acceptError));
        co_await expectRecovery(env, held, recovery, when);
    }
    figure("peak descriptors", std::to_string(peakFds) + " (limit 256)");
    figure("descriptors idle / after", std::to_string(env.idleFds) + " / " + std::to_string(env.program.fds()));
    figure("duration", seconds(since(start)));
}

// ---- Hostile input ----
//
// Frames announcing 2^62 bytes, ping floods read and unread, half-sent
// request heads held open, garbage connections: after each the program is
// still up, answers /ping, and holds only its idle descriptors.

std::vector<Setting> hostileSettings() {
    return {
        {"huge_frames", 8, 2, "bridges whose frame announces 2^62 bytes"},
        {"huge_payload_mib", 8, 1, "payload each of them sends"},
        {"pings", 100000, 20000, "pings in the flood whose pongs are read"},
        {"unread_pings", 100000, 100000, "pings in the flood whose pongs nobody reads"},
        {"half_headers", 5000, 500, "connections holding half a request head"},
        {"garbage", 10000, 1000, "garbage connections"},
        {"garbage_parallel", 64, 32, "garbage connections at once"},
    };
}

namespace {

asio::awaitable<void> hugeFrames(Env& env, const Settings& settings) {
    auto executor = co_await asio::this_coro::executor;
    long count = settings.whole("huge_frames");
    std::uint64_t payload = static_cast<std::uint64_t>(settings["huge_payload_mib"] * 1024 * 1024);
    std::vector<std::unique_ptr<WsClient>> clients;
    auto sink = sinkHandler(executor);
    long rssBefore = env.program.rssKib();
    for (long i = 0; i < count; ++i) {
        auto client = std::make_unique<WsClient>(env.io);
        auto error = co_await openBridge(*client, env.program.port(), env.peer, sink);
        if (!error.empty()) {
            env.report.fail("bridge not opened", "huge frame: " + error);
            continue;
        }
        std::uint8_t head[14];
        std::size_t headSize = testing::clientFrameHead(std::uint64_t{1} << 62, head);
        auto sent = co_await client->sendRaw({reinterpret_cast<const char*>(head), headSize});
        // Payload from the masked pattern at offset 0: the key needs no turn.
        for (std::uint64_t offset = 0; !sent && offset < payload; offset += maxMessage) {
            std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(maxMessage, payload - offset));
            auto bytes = pattern().at(offset, 0, true);
            sent = co_await client->sendRaw({reinterpret_cast<const char*>(bytes), size});
        }
        if (sent) env.report.fail("huge frame", "the program stopped reading the payload: " + sent.message());
        clients.push_back(std::move(client));
    }
    // Meanwhile /ping answers.
    if (!co_await pingOnce(env.program.port(), 5s))
        env.report.fail("/ping unanswered", "while frames announcing 2^62 bytes were open");
    long rssHolding = env.program.rssKib();

    // Past 2^63 the length cannot be taken at all: the bridge must end.
    {
        WsClient client(env.io);
        auto error = co_await openBridge(client, env.program.port(), env.peer, sink);
        std::uint8_t head[14];
        std::size_t headSize = testing::clientFrameHead(std::uint64_t{1} << 63, head);
        if (error.empty()) co_await client.sendRaw({reinterpret_cast<const char*>(head), headSize});
        if (!error.empty()) env.report.fail("bridge not opened", "frame past 2^63: " + error);
        else if (!co_await readsToEnd(client.socket, within(10s)))
            env.report.fail("bridge left open", "a frame announcing 2^63 bytes did not end it within 10 s");
    }
    for (std::size_t i = 0; i < clients.size(); ++i) co_await endSomehow(*clients[i], i);
    figure("frames announcing 2^62 bytes",
           std::to_string(clients.size()) + " bridges, " + mib(payload) + " of payload each; RSS " +
               std::to_string(rssBefore) + " -> " + std::to_string(rssHolding) + " KiB while open");
}

constexpr std::uint64_t pingBatch = 1000;

// Pings whose pongs are read: counted as they come; then the bridge must
// still carry data, and a new bridge must echo.
asio::awaitable<void> pingFloodRead(Env& env, std::uint64_t pings) {
    auto executor = co_await asio::this_coro::executor;
    auto echo = echoHandler(executor);
    WsClient client(env.io);
    auto error = co_await openBridge(client, env.program.port(), env.peer, echo);
    if (!error.empty()) env.report.fail("bridge not opened", "ping flood: " + error);
    bool readerDone = false;
    bool dataDuringFlood = false;
    auto reader = [&]() -> asio::awaitable<void> {
        auto noData = [&](const std::uint8_t*, std::size_t) { return dataDuringFlood = true, false; };
        for (;;) {
            auto buffer = sharedReadBuffer();
            auto [ec, n] = co_await readSome(client.socket, buffer);
            if (ec || n == 0 || client.frames.feed(buffer.data(), n, noData) != FrameReader::Status::more) break;
        }
        readerDone = true;
    };
    std::uint64_t sent = 0;
    auto start = Clock::now();
    if (error.empty()) {
        launch(executor, reader());
        std::string frames;
        for (std::uint64_t i = 0; i < pingBatch; ++i) frames += testing::clientFrame(9, "ping");
        while (sent < pings && !readerDone) {
            if (co_await client.sendRaw(frames)) break;
            sent += pingBatch;
        }
        // Pongs until they stop coming (a pong may answer several pings).
        std::uint64_t last = ~std::uint64_t{0};
        for (int i = 0; i < 600 && !readerDone; ++i) {
            std::uint64_t now = client.frames.pongs();
            if (now == last || now >= sent) break;
            last = now;
            co_await sleepFor(500ms);
        }
        if (client.frames.pongs() == 0) env.report.fail("ping flood", "no pong came back");
        if (dataDuringFlood) env.report.fail("ping flood", "data came back that nobody sent");
        if (readerDone) env.report.fail("ping flood", "the program ended a bridge that read its pongs");
    }
    figure("ping flood, pongs read", std::to_string(sent) + " pings, " + std::to_string(client.frames.pongs()) +
                                         " pongs in " + seconds(since(start)));
    // The reader is done with the socket only when it ends: close to end it.
    resetNow(client.socket);
    while (error.empty() && !readerDone) co_await sleepFor(10ms);
    if (error.empty() && !co_await bridgeWorks(env, 10s))
        env.report.fail("ping flood", "a new bridge did not echo after the flood");
}

// Pings whose pongs nobody reads: the program may end the bridge once its
// pongs back up, but must go on answering /ping.
asio::awaitable<void> pingFloodUnread(Env& env, std::uint64_t unreadPings) {
    auto sink = sinkHandler(co_await asio::this_coro::executor);
    WsClient client(env.io);
    auto error = co_await openBridge(client, env.program.port(), env.peer, sink);
    if (!error.empty()) env.report.fail("bridge not opened", "unread ping flood: " + error);
    std::string frames;
    for (std::uint64_t i = 0; i < pingBatch; ++i) frames += testing::clientFrame(9, std::string(125, 'p'));
    std::uint64_t sent = 0;
    std::string ending = "all sent";
    bool pinged = false;
    auto start = Clock::now();
    while (error.empty() && sent < unreadPings) {
        auto wrote = co_await client.sendRaw(frames, within(5s));
        if (wrote == asio::error::timed_out) {
            ending = "the program stopped reading";
            break;
        }
        if (wrote) {
            ending = "the program ended the bridge (" + wrote.message() + ")";
            break;
        }
        sent += pingBatch;
        if (!pinged && sent >= unreadPings / 2) {
            pinged = true;
            if (!co_await pingOnce(env.program.port(), 5s))
                env.report.fail("/ping unanswered", "during a ping flood whose pongs nobody reads");
        }
    }
    figure("ping flood, pongs not read", std::to_string(sent) + " pings written in " + seconds(since(start)) +
                                             ", then " + ending);
    resetNow(client.socket);
}

asio::awaitable<void> pingFloods(Env& env, const Settings& settings) {
    co_await pingFloodRead(env, static_cast<std::uint64_t>(settings.whole("pings")));
    co_await pingFloodUnread(env, static_cast<std::uint64_t>(settings.whole("unread_pings")));
}

asio::awaitable<void> halfHeaders(Env& env, const Settings& settings) {
    std::size_t count = static_cast<std::size_t>(settings.whole("half_headers"));
    std::vector<tcp::socket> held;
    held.reserve(count);
    std::string half = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Unfinished: ";
    for (std::size_t i = 0; i < count; ++i) {
        auto socket = co_await connectTo(env.program.port(), 5s);
        if (!socket) {
            env.report.fail("half headers", "connection " + std::to_string(i) + " not made");
            break;
        }
        std::string bytes = half.substr(0, 1 + i % half.size());  // cut anywhere in the head
        co_await asio::async_write(*socket, asio::buffer(bytes), asTuple);
        held.push_back(std::move(*socket));
    }
    // The program has taken every one of them...
    auto waitStart = Clock::now();
    while (env.program.fds() < env.idleFds + static_cast<int>(held.size()) && Clock::now() - waitStart < 30s)
        co_await sleepFor(100ms);
    int fdsHolding = env.program.fds();
    if (fdsHolding < env.idleFds + static_cast<int>(held.size()))
        env.report.fail("half headers", "the program holds " + std::to_string(fdsHolding) + " descriptors with " +
                                            std::to_string(held.size()) + " connections open (idle " +
                                            std::to_string(env.idleFds) + ")");
    // ...and still answers.
    if (!co_await pingOnce(env.program.port(), 5s))
        env.report.fail("/ping unanswered", "while half-sent request heads were held open");
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (i % 2) resetNow(held[i]);
        error_code ignored;
        held[i].close(ignored);
    }
    figure("half-sent request heads", std::to_string(held.size()) + " held at once (program descriptors " +
                                          std::to_string(fdsHolding) + ")");
}

// One garbage connection of kind `which % 4`: random bytes; a request line
// followed by random bytes; a bridge followed by random frames; a request
// announcing an impossible body. Then either a FIN, after which the program
// must end the connection within 10 s, or a reset.
asio::awaitable<bool> garbageOnce(Env& env, std::uint64_t which, std::mt19937_64& random) {
    auto socket = co_await connectTo(env.program.port(), 5s);
    if (!socket) co_return false;
    std::string bytes;
    switch (which % 4) {
    case 0: break;
    case 1: bytes = "GET /"; break;
    case 2: bytes = testing::upgradeRequest(testing::bridgePath(env.peer.port())); break;
    default: bytes = "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"; break;
    }
    std::size_t noise = randomSize(random, 4096);
    for (std::size_t i = 0; i < noise; ++i) bytes += static_cast<char>(random());
    co_await asio::async_write(*socket, asio::buffer(bytes), asTuple);
    if (which % 2 == 0) {
        resetNow(*socket);
        co_return true;
    }
    error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    socket->non_blocking(true, ignored);
    bool ended = co_await readsToEnd(*socket, within(10s));
    socket->close(ignored);
    co_return ended;
}

asio::awaitable<void> garbage(Env& env, const Settings& settings) {
    auto executor = co_await asio::this_coro::executor;
    std::uint64_t count = static_cast<std::uint64_t>(settings.whole("garbage"));
    long parallel = settings.whole("garbage_parallel");
    std::uint64_t next = 0, leftOpen = 0, notMade = 0;
    long running = 0;
    auto worker = [&](std::uint64_t workerSeed) -> asio::awaitable<void> {
        std::mt19937_64 random(workerSeed);
        while (next < count) {
            std::uint64_t which = next++;
            auto before = Clock::now();
            bool ended = co_await garbageOnce(env, which, random);
            if (!ended && since(before) >= 10) ++leftOpen;
            else if (!ended) ++notMade;
        }
        --running;
    };
    auto start = Clock::now();
    for (long i = 0; i < parallel; ++i) {
        ++running;
        launch(executor, worker(env.seed + static_cast<std::uint64_t>(i)));
    }
    while (running > 0) co_await sleepFor(50ms);
    if (leftOpen > 0)
        env.report.fail("garbage", std::to_string(leftOpen) + " connections still open 10 s after the client's FIN");
    if (notMade > 0) env.report.fail("garbage", std::to_string(notMade) + " connections not made");
    figure("garbage connections", std::to_string(count) + " in " + seconds(since(start)) + ", " +
                                      std::to_string(parallel) + " at once");
}

} // namespace

asio::awaitable<void> hostile(Env& env, const Settings& settings) {
    auto start = Clock::now();
    struct Part {
        const char* name;
        asio::awaitable<void> (*run)(Env&, const Settings&);
    };
    const Part parts[] = {
        {"frames announcing 2^62 bytes", hugeFrames},
        {"ping floods", pingFloods},
        {"half-sent request heads", halfHeaders},
        {"garbage connections", garbage},
    };
    int fdsAfter = env.idleFds;
    for (const auto& part : parts) {
        co_await part.run(env, settings);
        std::string when = std::string("after the ") + part.name;
        bool alive = co_await expectAlive(env.program, when, env.report);
        if (!alive) break;
        fdsAfter = co_await expectIdleDescriptors(env.program, env.idleFds, part.name, env.report);
    }
    figure("peak RSS", std::to_string(env.program.peakRssKib()) + " KiB");
    figure("descriptors idle / after", std::to_string(env.idleFds) + " / " + std::to_string(fdsAfter));
    figure("duration", seconds(since(start)));
}

} // namespace skarnveld::soak
