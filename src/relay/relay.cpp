#include "relay/relay.hpp"

#include "base/counters.hpp"
#include "memory/buffer_blocks.hpp"
#include "memory/open_connections.hpp"
#include "net/as_tuple.hpp"
#include "net/close_when_delivered.hpp"
#include "net/give_others_a_turn.hpp"
#include "net/host_port.hpp"
#include "net/shut_window_watch.hpp"
#include "net/spawn.hpp"
#include "net/tune_connection.hpp"
#include "net/write_all.hpp"
#include "platform/socket_tuning.hpp"
#include "platform/splice.hpp"
#include "relay/bridge_end.hpp"
#include "relay/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <span>
#include <utility>

// A bridge's life, in the order of this file: dialAndRelay dials, then
// relays. startBridge puts both connections into the state that the two
// pumps share; relayBothWays starts the browser-to-server pump and is the
// server-to-browser one. Whichever pump leaves first runs closeBoth, which
// ends both connections.
//
// How the bytes go each way is told at relay() in relay.hpp; why a splice
// tried at once first gives the worker's other work a turn, at that call.

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The destination's socket, called straight: the calls of every bridge the
// program makes.
struct DirectCalls {
    static asio::awaitable<boost::system::error_code> write(tcp::socket& socket, asio::const_buffer bytes,
                                                           const GiveUpOnStall* giveUp) {
        return writeAll(socket, bytes, {}, giveUp);
    }
    static std::size_t splice(tcp::socket& socket, PooledPipe& pipe, std::size_t max,
                              boost::system::error_code& ec) {
        return spliceFromSocket(socket, pipe, max, ec);
    }
};

// A test's calls in their place: only a bridge started with them goes
// through their indirection.
struct WrappedCalls {
    const DestinationCalls* calls;
    asio::awaitable<boost::system::error_code> write(tcp::socket& socket, asio::const_buffer bytes,
                                                    const GiveUpOnStall* giveUp) const {
        return calls->write(socket, bytes, giveUp);
    }
    std::size_t splice(tcp::socket& socket, PooledPipe& pipe, std::size_t max, boost::system::error_code& ec) const {
        return calls->splice(socket, pipe, max, ec);
    }
};

struct RelayState;
std::shared_ptr<RelayState> startBridge(std::unique_ptr<WsConn> ws, tcp::socket tcp, const DeadPeerLimits& limits,
                                        OpenConnection counted, CountedDescriptors descriptors);
template <class Calls>
asio::awaitable<void> relayBothWays(std::shared_ptr<RelayState> state, Calls calls);

} // namespace

asio::awaitable<void> dialAndRelay(std::unique_ptr<WsConn> ws, std::string host, std::uint16_t port,
                                   OnceLog& logOnce, OwnListener own, OpenConnection counted,
                                   CountedDescriptors descriptors) {
    std::string address = joinHostPort(host, std::to_string(port));
    auto dialled = co_await dialTcp(host, port, dialTimeLimit, own);
    if (!dialled.socket) {
        countUp(dialled.failure);
        logOnce("fail:" + address + ":" + dialled.error, "-> %s FAILED: %v", {address, dialled.error});
        ws->closeNow();
        co_return;
    }
    logOnce("up:" + address, "-> %s", {address});
    co_await relayBothWays(
        startBridge(std::move(ws), std::move(*dialled.socket), programDeadPeerLimits, std::move(counted),
                    std::move(descriptors)),
        DirectCalls{});
}

asio::awaitable<void> relay(std::unique_ptr<WsConn> ws, tcp::socket tcp, const DeadPeerLimits& limits) {
    co_await relayBothWays(startBridge(std::move(ws), std::move(tcp), limits, OpenConnection(), CountedDescriptors(2)),
                           DirectCalls{});
}

asio::awaitable<void> relay(std::unique_ptr<WsConn> ws, tcp::socket tcp, const DestinationCalls& calls,
                            const DeadPeerLimits& limits) {
    co_await relayBothWays(startBridge(std::move(ws), std::move(tcp), limits, OpenConnection(), CountedDescriptors(2)),
                           WrappedCalls{&calls});
}

namespace {

// Held by both pumps, and by the ends of both connections; released by
// whichever finishes last. All run on one thread, so the phase needs no
// lock: the first closeBoth finishes before anything else can run.
struct RelayState : std::enable_shared_from_this<RelayState> {
    RelayState(std::unique_ptr<WsConn> browser, tcp::socket server, OpenConnection counted,
               CountedDescriptors descriptors)
        : counted(std::move(counted)), descriptors(std::move(descriptors)), ws(std::move(browser)),
          server(std::move(server)), look(this->server.get_executor()) {}
    // The end counts as the last of the bridge goes, before its members
    // (its open count among them): a bridge is never seen neither open nor
    // ended.
    ~RelayState() { countUp(endCounter(endedAs)); }

    // Records why the bridge ends; only the first reason decides how it
    // closes, and none once closeBoth has run. What a pump brings back
    // after that may still tell the cause the end counts under (endCause).
    void endsBecause(Phase why) {
        if (phase == Phase::relaying)
            phase = why;
        else if (phase == Phase::closed)
            endedAs = endCause(endedAs, why);
    }
    void closeBoth();
    void endBrowserSide();

    // Set while closeBoth leaves the browser's side to finish the frame it
    // is partly through (see closeBoth).
    bool browserEndWaits = false;

    // First, so that it goes last: the bridge stops counting once the
    // browser connection's block is back.
    OpenConnection counted;
    OpenBridge open;  // the operator's count of bridges open, until the state goes
    CountedDescriptors descriptors;  // both sockets', until they are closed
    std::unique_ptr<WsConn> ws;
    tcp::socket server;
    Phase phase = Phase::relaying;
    Phase endedAs = Phase::relaying;  // the cause closeBoth found, counted as the state goes

    // What a write stalled on one side asks, now and then, of the other.
    bool outOfTime(tcp::socket& otherSide, std::optional<std::chrono::steady_clock::time_point>& endSeen,
                   Phase why);
    std::optional<std::chrono::steady_clock::time_point> browserEndSeen, serverEndSeen;
    GiveUpOnStall giveUpOnBrowser{[this] { return outOfTime(server, serverEndSeen, Phase::browserOutOfTime); }};
    GiveUpOnStall giveUpOnServer{[this] { return outOfTime(ws->socket(), browserEndSeen, Phase::serverOutOfTime); }};

    // Bytes that a vanished peer never acknowledges end the bridge within
    // the limit; a peer that only stopped reading keeps it. The bridge looks
    // at its connections only while bytes wait in them to be sent: an idle
    // one holds no pending wait.
    void watchShutWindows(std::chrono::milliseconds limit);
    void aboutToSend();
    void lookAgain();
    asio::steady_timer look;
    ShutWindowWatch browserWatch, serverWatch;
    std::chrono::milliseconds lookInterval{0};  // zero: nothing to watch here
    bool looking = false;
};

// Ends the bridge however a pump leaves, an escaping exception included, so
// that the other pump never waits on a half-open bridge.
class CloseBothOnExit {
public:
    explicit CloseBothOnExit(RelayState& state) : state_(state) {}
    ~CloseBothOnExit() { state_.closeBoth(); }
    CloseBothOnExit(const CloseBothOnExit&) = delete;
    CloseBothOnExit& operator=(const CloseBothOnExit&) = delete;

private:
    RelayState& state_;
};

// The pumps' parts, below in this order.
template <class Calls>
asio::awaitable<void> browserToServer(std::shared_ptr<RelayState> state, Calls calls);
struct Passage;
template <class Calls>
asio::awaitable<Passage> spliceOneMessage(RelayState& state, Calls calls, bool waitFirst);
asio::awaitable<void> endConnection(std::shared_ptr<RelayState> keepAlive, tcp::socket& socket);
void closeAbortively(tcp::socket& socket);

// `counted` goes into the state, which outlives both pumps and both ends.
std::shared_ptr<RelayState> startBridge(std::unique_ptr<WsConn> ws, tcp::socket tcp, const DeadPeerLimits& limits,
                                        OpenConnection counted, CountedDescriptors descriptors) {
    // A peer that stops reading may hold only so much of the machine's
    // socket memory: both queues of both sockets are fixed before any of
    // the bridge's bytes flow.
    boundBridgeBuffers(ws->socket());
    boundBridgeBuffers(tcp);
    auto state =
        std::make_shared<RelayState>(std::move(ws), std::move(tcp), std::move(counted), std::move(descriptors));
    state->watchShutWindows(limits.unacknowledged);
    countUp(Counter::bridgesOpened);
    return state;
}

// How one message's way from the destination to the browser ended.
struct Passage {
    enum Outcome {
        sent,           // a message of `length` bytes went out: read the next
        readToEnd,      // the destination's stream ended
        over,           // the bridge is over: it was ended, or a read or a send failed
        copy,           // not spliced (a short read, or no pipe could be had now): copy this message
        copyFromNowOn,  // these sockets cannot be spliced
    } outcome;
    std::size_t length = 0;
};

// Browser-to-server on a coroutine of its own; server-to-browser here, on
// the caller's, until that direction ends.
template <class Calls>
asio::awaitable<void> relayBothWays(std::shared_ptr<RelayState> state, Calls calls) {
    spawn(state->server.get_executor(), browserToServer(state, calls), "relay");
    CloseBothOnExit closeBoth(*state);

    // Splicing calls the destination's socket directly: it must not block.
    bool splicing = !makeNonBlocking(state->server);
    // Long messages that are copied go through whole pages of their own,
    // left uninitialised, so a bridge that splices, or is idle, holds only
    // the pages it touched; short ones through the room beside the browser
    // connection, in the page that it touches anyway.
    BufferBlock buffer;
    static_assert(relayBufferSize <= bufferBlockSize);
    std::span<std::uint8_t> longReads(buffer.data(), relayBufferSize);
    std::span<std::uint8_t> room = state->ws->ownerRoom();
    if (room.size() < shortMessageRoomSize) room = longReads;  // opened without the room
    room = room.first(shortMessageRoomSize);

    // A destination just dialled has rarely sent much yet.
    NextRead next;
    for (;;) {
        Passage passage{Passage::copy};
        if (splicing && !next.intoRoom) passage = co_await spliceOneMessage(*state, calls, next.waitFirst);
        if (passage.outcome == Passage::copyFromNowOn) {
            splicing = false;
            passage = {Passage::copy};
        }
        if (passage.outcome == Passage::copy) {
            // Awaited here, not in a coroutine of its own: an idle bridge
            // waits in this read, and a frame less on each is memory saved.
            auto into = next.intoRoom ? room : longReads;
            auto [ec, got] = co_await state->server.async_read_some(asio::buffer(into.data(), into.size()), asTuple);
            if (state->phase == Phase::closed) {  // the bridge ended while the bytes came in
                if (ec) state->endsBecause(whyServerFailed(ec));
                co_return;
            }
            // Bytes that come with an error are still delivered first.
            std::string_view bytes(reinterpret_cast<const char*>(into.data()), got);
            if (got > 0) {
                state->aboutToSend();
                if (auto failure = co_await state->ws->sendBinaryMessage(bytes, &state->giveUpOnBrowser)) {
                    state->endsBecause(whyBrowserFailed(*failure));
                    co_return;
                }
                countUp(Counter::bytesToBrowser, got);
            }
            if (ec == asio::error::eof)
                passage = {Passage::readToEnd};
            else if (ec || state->phase == Phase::closed) {  // or it ended while the message went out
                if (ec) state->endsBecause(whyServerFailed(ec));
                passage = {Passage::over};
            } else {
                passage = {Passage::sent, got};
            }
        }
        if (passage.outcome == Passage::readToEnd) state->endsBecause(Phase::serverReadToEnd);
        if (passage.outcome != Passage::sent) co_return;
        next = afterRead(next, passage.length);
    }
}

template <class Calls>
asio::awaitable<void> browserToServer(std::shared_ptr<RelayState> state, Calls calls) {
    CloseBothOnExit closeBoth(*state);
    // A message of up to one read goes out in one write, as it came; a
    // longer one goes out a read's worth at a time as its frames arrive, so
    // that whatever its length it holds no more than this.
    MessageBuffer piece;
    MessageType type;
    for (;;) {
        bool messageEnded = false;
        if (auto failure = co_await state->ws->receivePiece(type, piece, relayBufferSize, messageEnded)) {
            state->endsBecause(whyBrowserFailed(*failure));
            co_return;
        }
        if (state->phase == Phase::closed) co_return;  // the bridge ended while the bytes came in
        if (piece.empty()) continue;  // nothing to write
        auto bytes = piece.view();
        state->aboutToSend();
        if (auto ec = co_await calls.write(state->server, asio::buffer(bytes.data(), bytes.size()),
                                           &state->giveUpOnServer)) {
            state->endsBecause(whyServerFailed(ec));
            co_return;
        }
        countUp(Counter::bytesToDestination, bytes.size());
        piece.clear();
    }
}

// One read of the destination, moved into a pipe and on to the browser as
// one message; the bytes never enter user space. The pipe is taken only once
// bytes are there to move and goes back once the message is out, so a bridge
// waiting on its destination holds none. `waitFirst`: see NextRead.
template <class Calls>
asio::awaitable<Passage> spliceOneMessage(RelayState& state, Calls calls, bool waitFirst) {
    for (;;) {
        if (waitFirst) {
            auto [waitError] = co_await state.server.async_wait(tcp::socket::wait_read, asTuple);
            if (waitError) state.endsBecause(whyServerFailed(waitError));
            if (waitError || state.phase == Phase::closed) co_return Passage{Passage::over};
        } else {
            // The splice below and the send after it call the system
            // directly: with a destination that always has more and a
            // browser that always has room, neither ever waits, and without
            // this turn the other direction's read, whose bytes are already
            // in, would never run.
            co_await giveOthersATurn();
            if (state.phase == Phase::closed) co_return Passage{Passage::over};
        }
        boost::system::error_code ec;
        PooledPipe pipe = PooledPipe::take(ec);
        // No pipe: out of descriptors, this message is copied and the bridge
        // goes on; a system without splicing copies every one.
        if (!pipe) co_return Passage{spliceUnsupported(ec) ? Passage::copyFromNowOn : Passage::copy};
        std::size_t n = calls.splice(state.server, pipe, relayBufferSize, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            pipe.release();  // empty: back to the pool while the destination is quiet
            waitFirst = true;
            continue;
        }
        // Asked on the way in only: once bytes are in the pipe (and perhaps
        // the frame head is out) a splice that fails on the way out is a
        // failed write like any other.
        if (spliceUnsupported(ec)) co_return Passage{Passage::copyFromNowOn};
        // The message is out whole before the next read; a failure leaves
        // bytes in the pipe, and the lease then closes it.
        if (n > 0) {
            state.aboutToSend();
            if (auto failure = co_await state.ws->sendBinaryMessage(pipe, n, &state.giveUpOnBrowser)) {
                state.endsBecause(whyBrowserFailed(*failure));
                co_return Passage{Passage::over};
            }
            countUp(Counter::bytesToBrowser, n);
        }
        if (!ec && n == 0) co_return Passage{Passage::readToEnd};
        if (ec) state.endsBecause(whyServerFailed(ec));
        if (ec || state.phase == Phase::closed) co_return Passage{Passage::over};
        co_return Passage{Passage::sent, n};
    }
}

// Both pumps stop at once: what they wait for fails. Each connection then
// ends after the bytes already passed to it, and is closed once its peer has
// them (no close frame towards the browser). A connection whose peer has
// ended is closed at once: nothing can arrive to be refused, and the system
// still delivers what it holds for the peer. One whose time ran out has had
// it.
//
// A message to the browser that is partly written is finished first, within
// bridgeEndTimeLimit: cut, it would leave the browser a frame head that
// promises bytes which never come. Only the server-to-browser pump writes
// messages, so it is the one inside that write; once the write is over it
// leaves, and its own closeBoth ends the browser's side. No message starts
// after this: the destination's socket is cancelled and the pump leaves.
void RelayState::closeBoth() {
    if (phase == Phase::closed) {
        if (browserEndWaits && !ws->dataFrameUnderWay()) endBrowserSide();
        return;
    }
    const Phase why = std::exchange(phase, Phase::closed);
    endedAs = why;
    boost::system::error_code ignored;
    look.cancel();
    server.cancel(ignored);
    auto self = shared_from_this();
    if (why != Phase::browserOutOfTime && ws->dataFrameUnderWay()) {
        browserEndWaits = true;
        // The handler owns the state; a message not out by then is cut
        // off with the connection.
        look.expires_after(bridgeEndTimeLimit);
        look.async_wait([self](boost::system::error_code ec) {
            if (ec || !self->browserEndWaits) return;
            self->browserEndWaits = false;
            closeAbortively(self->ws->socket());
        });
    } else {
        ws->socket().cancel(ignored);
        endBrowserSide();
    }
    if (why == Phase::serverOutOfTime)
        closeAbortively(server);
    else if (why == Phase::serverReadToEnd)
        server.close(ignored);
    else
        spawn(server.get_executor(), endConnection(self, server), "relay");
}

// Once nothing is left half written to it.
void RelayState::endBrowserSide() {
    const bool waited = std::exchange(browserEndWaits, false);
    boost::system::error_code ignored;
    if (waited) look.cancel();
    // A message that waited and still failed is cut: nothing after it may
    // look like the end of a stream.
    if (endedAs == Phase::browserOutOfTime || (waited && ws->writeFailure()))
        closeAbortively(ws->socket());
    else if (ws->peerEnded())
        ws->socket().close(ignored);
    else
        spawn(server.get_executor(), endConnection(shared_from_this(), ws->socket()), "relay");
}

// `socket` belongs to the state, which lives at least as long as this.
asio::awaitable<void> endConnection(std::shared_ptr<RelayState> /*keepAlive*/, tcp::socket& socket) {
    co_await closeWhenDelivered(socket, DrainUntil::peerHasEverything, bridgeEndTimeLimit);
}

// Closes a side that did not take its bytes in its time: at once, and
// without leaving them to the system to keep offering.
void closeAbortively(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// Asked while a write to one side is stalled: whether that side's time is
// up, because the other side has ended (`endSeen`: when that was first
// seen) and bridgeEndTimeLimit has passed since. If so, the bridge ends
// `why`, and closeBoth closes that side abortively.
bool RelayState::outOfTime(tcp::socket& otherSide, std::optional<std::chrono::steady_clock::time_point>& endSeen,
                           Phase why) {
    auto now = std::chrono::steady_clock::now();
    if (!endSeen) {
        if (!peerHasEnded(otherSide)) return false;
        endSeen = now;
    }
    if (now - *endSeen < bridgeEndTimeLimit) return false;
    endsBecause(why);
    return true;
}

void RelayState::watchShutWindows(std::chrono::milliseconds limit) {
    const bool browser = browserWatch.start(ws->socket(), limit);
    const bool destination = serverWatch.start(server, limit);
    if (browser || destination) lookInterval = shutWindowLookInterval(limit);
}

// Before every send: one that waits for room must be watched while it
// waits.
void RelayState::aboutToSend() {
    if (looking || lookInterval.count() == 0 || phase == Phase::closed) return;
    looking = true;
    lookAgain();
}

// The handler owns the state: closeBoth's cancel cannot recall one already
// queued.
void RelayState::lookAgain() {
    look.expires_after(lookInterval);
    look.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->phase == Phase::closed) return;
        const bool browserWaits = self->browserWatch.follow(self->ws->socket());
        const bool destinationWaits = self->serverWatch.follow(self->server);
        if (browserWaits || destinationWaits)
            self->lookAgain();
        else
            self->looking = false;
    });
}

} // namespace

const UpgradeSettings& bridgeUpgradeSettings() {
    static const UpgradeSettings settings = [] {
        UpgradeSettings bridge = upgradeSettings();
        bridge.ownerRoomSize = shortMessageRoomSize;
        return bridge;
    }();
    return settings;
}

const DestinationCalls& realDestinationCalls() {
    static const DestinationCalls calls{DirectCalls::write, DirectCalls::splice};
    return calls;
}

} // namespace skarnveld
