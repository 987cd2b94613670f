// Churn with cuts: many bridges at once, each to the peer, each carrying two
// independent pattern streams (or one echoed), of random messages both ways;
// a share of them is cut by one side while the other still sends. New
// bridges open as old ones end.
//
// What is checked, bridge by bridge:
// - every byte either side receives is the next byte of what the other
//   side sent (never more than it sent);
// - a bridge nobody cuts carries both streams whole, and the browser's
//   closing close frame is answered;
// - when one side ends cleanly after its last bytes (the browser with a
//   FIN or a close frame, the destination with a FIN), the other side gets
//   all of those bytes, even though it was still sending;
// - every bridge ends on both sides within a bound;
// and at the end the program holds as many descriptors as when idle.

#include "bridge_churn.hpp"
#include "soak_scenarios.hpp"

#include <array>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace skarnveld::soak {

std::vector<Setting> churnSettings() {
    return {
        {"concurrent", 2000, 100, "bridges open at once"},
        {"bridges", 20000, 400, "bridges in all"},
        {"cut_percent", 20, 40, "share of bridges cut by one side"},
        {"messages", 12, 8, "most messages (or destination writes) a side sends before it ends or cuts"},
        {"keep_sending_mib", 8, 2, "most a side that does not cut sends while waiting for the cut"},
        {"bridge_seconds", 120, 30, "bound on each bridge's life"},
        {"minutes", 20, 1, "no new bridges after this"},
    };
}

namespace {

enum class Cut { none, browserReset, browserFin, browserClose, destReset, destFin };
constexpr std::array cutKinds{Cut::browserReset, Cut::browserFin, Cut::browserClose, Cut::destReset, Cut::destFin};

const char* cutName(Cut cut) {
    switch (cut) {
    case Cut::none: return "none";
    case Cut::browserReset: return "browser RST";
    case Cut::browserFin: return "browser FIN without close frame";
    case Cut::browserClose: return "browser close frame";
    case Cut::destReset: return "destination RST";
    case Cut::destFin: return "destination FIN";
    }
    return "?";
}

bool byBrowser(Cut cut) { return cut == Cut::browserReset || cut == Cut::browserFin || cut == Cut::browserClose; }
bool byDestination(Cut cut) { return cut == Cut::destReset || cut == Cut::destFin; }

// How one side's connection ended, as that side saw it.
enum class End { open, eof, reset, aborted, error };

const char* endName(End end) {
    switch (end) {
    case End::open: return "open";
    case End::eof: return "EOF";
    case End::reset: return "RST";
    case End::aborted: return "closed here";
    case End::error: return "error";
    }
    return "?";
}

End endOf(const error_code& ec) {
    if (!ec || ec == asio::error::eof) return End::eof;
    if (ec == asio::error::connection_reset) return End::reset;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return End::aborted;
    return End::error;
}

struct Bridge : ChurnedBridge {
    using ChurnedBridge::ChurnedBridge;

    Cut cut = Cut::none;
    bool echo = false;
    // Pattern bytes each side sends in all, or before its cut. The side that
    // does not cut sends until it sees the end (at most keep_sending_mib).
    std::uint64_t planB = 0, planD = 0;
    std::uint64_t seedB = 0, seedD = 0;

    // Counted before each write: the other side may read the bytes before
    // the write's coroutine resumes.
    std::uint64_t bSent = 0, bGot = 0, dSent = 0, dGot = 0;
    bool cutDone = false;
    bool stopDest = false;  // the destination has seen the end: no more sending
    End browserEnd = End::open, destEnd = End::open;

    std::string describe() const {
        char text[512];
        std::snprintf(text, sizeof text,
                      "bridge %llu (cut: %s%s%s): browser sent %llu got %llu, end %s%s%s; destination sent %llu "
                      "got %llu, end %s%s",
                      static_cast<unsigned long long>(number), cutName(cut), echo ? ", echo" : "",
                      cut != Cut::none && !cutDone ? ", cut not reached" : "",
                      static_cast<unsigned long long>(bSent), static_cast<unsigned long long>(bGot),
                      endName(browserEnd), closeReceived ? " after a close frame" : "",
                      closeSent ? ", close frame sent" : "", static_cast<unsigned long long>(dSent),
                      static_cast<unsigned long long>(dGot), endName(destEnd), attached ? "" : ", never reached");
        return text;
    }
};

class Churn : public BridgeChurn<Bridge> {
public:
    Churn(Env& env, const Settings& settings)
        : BridgeChurn(env.io, ChurnLimits{static_cast<std::size_t>(settings.whole("concurrent")),
                                          static_cast<std::uint64_t>(settings.whole("bridges")),
                                          settings.duration("minutes", 60),
                                          settings.duration("bridge_seconds")}),
          env_(env),
          cutPercent_(settings["cut_percent"]),
          messages_(static_cast<int>(settings.whole("messages"))),
          keepSending_(static_cast<std::uint64_t>(settings["keep_sending_mib"] * 1024 * 1024)),
          random_(env.seed) {}

    asio::awaitable<void> run();

private:
    std::shared_ptr<Bridge> plan(std::uint64_t number) override;
    asio::awaitable<void> runBridge(std::shared_ptr<Bridge> b) override;
    bool programEnded() override;
    std::uint64_t planBytes(int least);
    asio::awaitable<void> browserWrites(std::shared_ptr<Bridge> b);
    asio::awaitable<void> browserEnds(std::shared_ptr<Bridge> b, bool mayCut);
    asio::awaitable<void> browserReader(std::shared_ptr<Bridge> b);
    void attach(std::shared_ptr<Bridge> b, tcp::socket socket);
    asio::awaitable<void> destReader(std::shared_ptr<Bridge> b);
    asio::awaitable<void> destWriter(std::shared_ptr<Bridge> b);
    void printFigures(double seconds, int fdsAfter);
    void judge(Bridge& b);

    Env& env_;
    double cutPercent_;
    int messages_;
    std::uint64_t keepSending_;
    std::mt19937_64 random_;
    bool programEnded_ = false;

    // Figures.
    std::uint64_t uncut_ = 0, echoed_ = 0, bytesChecked_ = 0;
    std::map<Cut, std::uint64_t> cuts_, cutsDone_, tailsWhole_;
};

std::uint64_t Churn::planBytes(int least) {
    std::uniform_int_distribution<int> count(least, std::max(least, messages_));
    std::uint64_t bytes = 0;
    for (int i = count(random_); i > 0; --i) bytes += randomSize(random_);
    return bytes;
}

std::shared_ptr<Bridge> Churn::plan(std::uint64_t number) {
    auto b = std::make_shared<Bridge>(env_.io, env_.report);
    b->number = number;
    std::uniform_real_distribution<double> percent(0, 100);
    if (percent(random_) < cutPercent_) {
        std::uniform_int_distribution<std::size_t> kind(0, cutKinds.size() - 1);
        b->cut = cutKinds[kind(random_)];
    }
    b->echo = b->cut == Cut::none && percent(random_) < 25;
    // The side that cuts sends at least one message first: its tail.
    b->planB = planBytes(byBrowser(b->cut) ? 1 : 0);
    b->planD = planBytes(byDestination(b->cut) ? 1 : 0);
    std::uniform_int_distribution<std::uint64_t> seed(0, testing::StreamPattern::period - 1);
    b->seedB = seed(random_);
    b->seedD = seed(random_);
    return b;
}

asio::awaitable<void> Churn::run() {
    auto start = Clock::now();
    co_await runAll();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (opened() < limits().total && !programEnded_)
        env_.report.fail("churn ran out of time",
                         std::to_string(opened()) + " of " + std::to_string(limits().total) + " bridges opened");

    int fdsAfter = -1;
    if (!programEnded_) fdsAfter = co_await expectIdleDescriptors(env_.program, env_.idleFds, "churn", env_.report);
    if (env_.peer.strays() > 0)
        env_.report.fail("stray destination connections",
                         std::to_string(env_.peer.strays()) + " connections reached the peer without a bridge's name");

    printFigures(seconds, fdsAfter);
}

bool Churn::programEnded() {
    if (!programEnded_) {
        if (auto how = env_.program.ended()) {
            programEnded_ = true;
            env_.report.fail("program ended", "during the churn: " + *how);
        }
    }
    return programEnded_;
}

void Churn::printFigures(double seconds, int fdsAfter) {
    figure("bridges", std::to_string(opened()) + " (at most " + std::to_string(peakOpen()) + " open at once)");
    figure("uncut", std::to_string(uncut_) + " (" + std::to_string(echoed_) + " of them echoed)");
    std::string cutText;
    for (Cut kind : cutKinds) {
        if (!cutText.empty()) cutText += ", ";
        cutText += std::string(cutName(kind)) + " " + std::to_string(cuts_[kind]);
    }
    figure("cuts", cutText);
    std::string tailText;
    for (Cut kind : {Cut::browserFin, Cut::browserClose, Cut::destFin}) {
        if (!tailText.empty()) tailText += ", ";
        tailText += std::string(cutName(kind)) + " " + std::to_string(tailsWhole_[kind]) + " of " +
                    std::to_string(cutsDone_[kind]);
    }
    figure("tails delivered whole", tailText);
    figure("bytes checked", std::to_string(bytesChecked_) + " (" + mib(bytesChecked_) + ")");
    figure("peak RSS", std::to_string(env_.program.peakRssKib()) + " KiB");
    figure("descriptors idle / after", std::to_string(env_.idleFds) + " / " + std::to_string(fdsAfter));
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    figure("duration", text);
}

asio::awaitable<void> Churn::runBridge(std::shared_ptr<Bridge> b) {
    Peer::Handler attachHere = [this, b](tcp::socket socket) { attach(b, std::move(socket)); };
    if (co_await b->reach(env_.program.port(), env_.peer, attachHere)) {
        auto executor = co_await asio::this_coro::executor;
        launch(executor, browserReader(b));
        co_await b->waitUntil([&] { return b->attached || b->browserEnd != End::open || b->failed; });
        if (b->attached) co_await browserWrites(b);
        co_await b->waitUntil([&] { return b->browserEnd != End::open || b->failed; });
    }
    error_code ignored;
    b->browser.socket.close(ignored);
    co_await b->waitUntil([&] { return b->destDone || b->failed; });
    judge(*b);
}

asio::awaitable<void> Churn::browserWrites(std::shared_ptr<Bridge> b) {
    auto& ws = b->browser;
    std::uint64_t limit = byDestination(b->cut) ? keepSending_ : b->planB;
    bool writeFailed = false;
    while (b->bSent < limit && !b->stopBrowser && !b->failed) {
        std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(randomSize(random_), limit - b->bSent));
        std::uint64_t offset = b->bSent;
        b->bSent += size;
        b->writing = true;
        auto ec = co_await ws.sendPattern(offset, b->seedB, size);
        b->writing = false;
        if (ec) {
            writeFailed = true;
            break;
        }
    }
    if (b->failed) co_return;
    // A close frame that came while a data frame was being written is
    // answered now that the frame is whole.
    if (b->closeReceived && !b->closeSent && !b->finSent && !writeFailed) {
        b->closeSent = true;
        co_await ws.sendRaw(closeFrame());
    }
    co_await browserEnds(b, !writeFailed && !b->stopBrowser);
}

// After its writes the browser ends the bridge as planned: a close frame
// once both streams are whole, or its cut (`mayCut`: nothing ended the
// bridge first).
asio::awaitable<void> Churn::browserEnds(std::shared_ptr<Bridge> b, bool mayCut) {
    auto& ws = b->browser;
    error_code ignored;
    switch (b->cut) {
    case Cut::none: {
        std::uint64_t expected = b->echo ? b->planB : b->planD;
        // Only once both streams are whole does the browser end the bridge.
        co_await b->waitUntil([&] {
            return (b->bGot == expected && b->dGot == b->planB) || b->stopBrowser || b->failed;
        });
        if (!b->stopBrowser && !b->failed) {
            b->closeSent = true;
            co_await ws.sendRaw(closeFrame());
        }
        break;
    }
    case Cut::browserReset:
        b->cutDone = mayCut;
        resetNow(ws.socket);
        break;
    case Cut::browserFin:
        if (!mayCut) break;
        b->cutDone = true;
        b->finSent = true;
        ws.socket.shutdown(tcp::socket::shutdown_send, ignored);
        break;
    case Cut::browserClose:
        if (!mayCut) break;
        b->cutDone = true;
        b->closeSent = true;
        co_await ws.sendRaw(closeFrame());
        break;
    case Cut::destReset:
    case Cut::destFin:
        break;  // the destination cuts; this side sent until it saw the end
    }
}

asio::awaitable<void> Churn::browserReader(std::shared_ptr<Bridge> b) {
    const std::uint64_t seed = b->echo ? b->seedB : b->seedD;
    auto check = [&](const std::uint8_t* data, std::size_t n) {
        if (b->bGot + n > b->dSent) {
            b->fail("bytes nobody sent", "browser side: " + b->describe());
            return false;
        }
        if (std::memcmp(data, pattern().at(b->bGot, seed), n) != 0) {
            b->fail("bytes differ", "browser side near offset " + std::to_string(b->bGot) + ": " + b->describe());
            return false;
        }
        b->bGot += n;
        return true;
    };
    auto [status, ec] = co_await b->readFromProgram(sharedReadBuffer(), check);
    if (status == FrameReader::Status::bad) b->fail("bad frame from the program", b->describe());
    if (b->browserEnd == End::open) b->browserEnd = endOf(ec);
    b->poke();
}

void Churn::attach(std::shared_ptr<Bridge> b, tcp::socket socket) {
    if (!b->attach(std::move(socket))) return;
    auto executor = b->dest->get_executor();
    launch(executor, destReader(b));
    if (b->echo) b->destWriterDone = true;
    else launch(executor, destWriter(b));
}

asio::awaitable<void> Churn::destReader(std::shared_ptr<Bridge> b) {
    auto check = [&](const std::uint8_t* data, std::size_t n) {
        if (b->dGot + n > b->bSent) {
            b->fail("bytes nobody sent", "destination side: " + b->describe());
            return false;
        }
        if (std::memcmp(data, pattern().at(b->dGot, b->seedB), n) != 0) {
            b->fail("bytes differ", "destination side near offset " + std::to_string(b->dGot) + ": " + b->describe());
            return false;
        }
        b->dGot += n;
        return true;
    };
    error_code ec;
    for (;;) {
        auto buffer = sharedReadBuffer();
        std::size_t n = 0;
        std::tie(ec, n) = co_await readSome(*b->dest, buffer);
        if (ec || n == 0) break;
        std::uint64_t offset = b->dGot;
        if (!check(buffer.data(), n)) break;
        b->poke();
        if (b->echo) {
            // What came is what goes back: the same pattern bytes.
            b->dSent += n;
            auto [writeError, written] =
                co_await asio::async_write(*b->dest, asio::buffer(pattern().at(offset, b->seedB), n), asTuple);
            if (writeError) break;
        }
    }
    if (b->destEnd == End::open) b->destEnd = endOf(ec);
    b->stopDest = true;
    b->destReaderDone = true;
    b->destPartDone();
}

asio::awaitable<void> Churn::destWriter(std::shared_ptr<Bridge> b) {
    std::uint64_t limit = byBrowser(b->cut) ? keepSending_ : b->planD;
    bool writeFailed = false;
    while (b->dSent < limit && !b->stopDest && !b->failed) {
        std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(randomSize(random_), limit - b->dSent));
        std::uint64_t offset = b->dSent;
        b->dSent += size;
        auto bytes = asio::buffer(pattern().at(offset, b->seedD), size);
        auto [ec, n] = co_await asio::async_write(*b->dest, bytes, asTuple);
        if (ec) {
            writeFailed = true;
            break;
        }
    }
    bool mayCut = !writeFailed && !b->stopDest && !b->failed;
    if (b->cut == Cut::destFin && mayCut) {
        b->cutDone = true;
        error_code ignored;
        b->dest->shutdown(tcp::socket::shutdown_send, ignored);
    } else if (b->cut == Cut::destReset) {
        b->cutDone = mayCut;
        resetNow(*b->dest);
    }
    b->destWriterDone = true;
    b->destPartDone();
}

void Churn::judge(Bridge& b) {
    bytesChecked_ += b.bGot + b.dGot;
    if (b.cut == Cut::none) ++uncut_;
    else ++cuts_[b.cut];
    if (b.echo) ++echoed_;
    if (b.failed) return;
    if (b.cut != Cut::none && !b.cutDone) {
        // Nothing ended this bridge from outside before the cut.
        b.fail("bridge ended before its cut", b.describe());
        return;
    }
    if (b.cut != Cut::none) ++cutsDone_[b.cut];
    switch (b.cut) {
    case Cut::none:
        if (b.bGot != (b.echo ? b.planB : b.planD) || b.dGot != b.planB)
            b.fail("uncut bridge lost bytes", b.describe());
        else if (!b.closeReceived) b.fail("close frame not answered", b.describe());
        break;
    case Cut::browserFin:
    case Cut::browserClose:
        if (b.dGot == b.bSent) ++tailsWhole_[b.cut];
        else b.fail(std::string("tail lost after ") + cutName(b.cut), b.describe());
        break;
    case Cut::destFin:
        if (b.bGot == b.dSent) ++tailsWhole_[b.cut];
        else b.fail(std::string("tail lost after ") + cutName(b.cut), b.describe());
        break;
    case Cut::browserReset:
    case Cut::destReset:
        break;  // whatever arrived was checked on arrival
    }
}

} // namespace

asio::awaitable<void> churn(Env& env, const Settings& settings) {
    Churn run(env, settings);
    co_await run.run();
}

} // namespace skarnveld::soak
