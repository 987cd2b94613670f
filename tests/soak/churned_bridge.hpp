#pragma once
// One bridge of a churn (bridge_churn.hpp): the browser's connection and the
// peer's, what both churning scenarios track of them, and the steps they
// take alike: reaching the peer, reading the program's frames and answering
// its close frame, ending the destination's side, failing.

#include "soak_kit.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace skarnveld::soak {

struct ChurnedBridge {
    ChurnedBridge(asio::io_context& io, Report& report) : browser(io), wake(io), report_(&report) {}

    std::uint64_t number = 0;
    WsClient browser;
    std::optional<tcp::socket> dest;
    bool attached = false;
    bool writing = false;  // a browser data frame is being written
    bool closeSent = false, closeReceived = false, finSent = false;
    bool stopBrowser = false;  // the browser has seen a close frame or its end: it sends no more data
    bool destReaderDone = false, destWriterDone = false, destDone = false;
    bool failed = false;
    Clock::time_point started = Clock::now();
    Clock::time_point lastEvent = Clock::now();
    asio::steady_timer wake;  // only the bridge's own coroutine waits here

    // Something happened: the bridge's own coroutine looks again.
    void poke() {
        lastEvent = Clock::now();
        wake.cancel();
    }

    // Until `condition` holds, looked at again after each poke().
    // `condition` captures by reference only (see soak_kit.hpp on temporaries).
    template <typename Condition>
    asio::awaitable<void> waitUntil(Condition condition) {
        while (!condition()) {
            wake.expires_at(Clock::time_point::max());
            co_await wake.async_wait(asTuple);
        }
    }

    // The first fault of a bridge is the one that counts: it is reported,
    // both connections are closed and the bridge's coroutine wakes.
    void fail(const std::string& kind, const std::string& detail);

    // Upgrades to a bridge to `peer` through the program on `port` and sends
    // the name that hands the destination's connection to `attach`; false,
    // and the bridge failed, when that did not go through by `deadline`.
    asio::awaitable<bool> reach(int port, Peer& peer, const Peer::Handler& attach,
                                Clock::time_point deadline = testing::noDeadline);

    // Takes the destination's connection; false when the bridge has failed
    // already (the connection then closes).
    bool attach(tcp::socket socket);

    // The destination's connection is closed once its reader and its writer
    // have both ended.
    void destPartDone();

    struct ReadEnd {
        testing::FrameReader::Status status;
        error_code ec;  // what ended the last read
    };
    // Reads the program's frames into `buffer`, each payload to `onPayload`,
    // until the connection ends or a frame is bad. A close frame is answered
    // as a browser would, unless this side has ended its sending or a data
    // frame is half written (its writer answers then, or nobody); after it
    // only the end of the connection may come.
    template <typename OnPayload>
    asio::awaitable<ReadEnd> readFromProgram(std::span<std::uint8_t> buffer, OnPayload& onPayload) {
        auto status = browser.feedEarly(onPayload);
        error_code ec;
        while (status == testing::FrameReader::Status::more) {
            std::size_t n = 0;
            std::tie(ec, n) = co_await readSome(browser.socket, buffer);
            if (ec || n == 0) break;
            status = browser.frames.feed(buffer.data(), n, onPayload);
            poke();
        }
        if (status == testing::FrameReader::Status::closed) {
            closeReceived = true;
            stopBrowser = true;
            co_await answerClose(buffer, ec);
        }
        stopBrowser = true;
        co_return ReadEnd{status, ec};
    }

private:
    asio::awaitable<void> answerClose(std::span<std::uint8_t> buffer, error_code& ec);
    Report* report_;
};

} // namespace skarnveld::soak
