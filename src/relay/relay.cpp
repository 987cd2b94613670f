#include "relay/relay.hpp"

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
#include "relay/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <span>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct RelayState;
asio::awaitable<void> endConnection(std::shared_ptr<RelayState> keepAlive, tcp::socket& socket);

// Asked while a write to one side is stalled: whether that side's time is
// up, because the other side has ended (`endSeen`: when that was first
// seen) and bridgeEndTimeLimit has passed since.
bool outOfTime(tcp::socket& otherSide, std::optional<std::chrono::steady_clock::time_point>& endSeen) {
    auto now = std::chrono::steady_clock::now();
    if (!endSeen) {
        if (!peerHasEnded(otherSide)) return false;
        endSeen = now;
    }
    return now - *endSeen >= bridgeEndTimeLimit;
}

// Closes a side that did not take its bytes in its time: at once, and
// without leaving them to the system to keep offering.
void closeAbortively(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// Held by both pumps, and by the ends of both connections; released by
// whichever finishes last. All run on one thread, so the once-guard needs no
// lock: the first closeBoth finishes before anything else can run.
struct RelayState : std::enable_shared_from_this<RelayState> {
    RelayState(std::unique_ptr<WsConn> browser, tcp::socket server, const DestinationCalls& calls,
               OpenConnection counted)
        : counted(std::move(counted)), ws(std::move(browser)), server(std::move(server)), calls(calls),
          look(this->server.get_executor()) {}
    // First, so that it goes last: the bridge stops counting once the
    // browser connection's block is back.
    OpenConnection counted;
    std::unique_ptr<WsConn> ws;
    tcp::socket server;
    const DestinationCalls& calls;
    bool closed = false;
    bool serverEnded = false;  // its stream was read to the end
    // Bytes that a vanished peer never acknowledges end the bridge within
    // the limit; a peer that only stopped reading keeps it. The bridge looks
    // at its connections only while bytes wait in them to be sent: an idle
    // one holds no pending wait.
    asio::steady_timer look;
    ShutWindowWatch browserWatch, serverWatch;
    std::chrono::milliseconds lookInterval{0};  // zero: nothing to watch here
    bool looking = false;

    void watchShutWindows(std::chrono::milliseconds limit) {
        const bool browser = browserWatch.start(ws->socket(), limit);
        const bool destination = serverWatch.start(server, limit);
        if (browser || destination) lookInterval = shutWindowLookInterval(limit);
    }
    // Before every send: one that waits for room must be watched while it
    // waits.
    void aboutToSend() {
        if (looking || lookInterval.count() == 0 || closed) return;
        looking = true;
        lookAgain();
    }
    // The handler owns the state: closeBoth's cancel cannot recall one
    // already queued.
    void lookAgain() {
        look.expires_after(lookInterval);
        look.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->closed) return;
            const bool browserWaits = self->browserWatch.follow(self->ws->socket());
            const bool destinationWaits = self->serverWatch.follow(self->server);
            if (browserWaits || destinationWaits)
                self->lookAgain();
            else
                self->looking = false;
        });
    }
    // A write stalled on that side was given up: its time was over.
    bool serverOutOfTime = false;
    bool browserOutOfTime = false;
    std::optional<std::chrono::steady_clock::time_point> browserEndSeen, serverEndSeen;
    GiveUpOnStall giveUpOnServer{[this] { return serverOutOfTime = outOfTime(ws->socket(), browserEndSeen); }};
    GiveUpOnStall giveUpOnBrowser{[this] { return browserOutOfTime = outOfTime(server, serverEndSeen); }};

    // Both pumps stop at once: what they wait for fails. Each connection
    // then ends after the bytes already passed to it, and is closed once its
    // peer has them (no close frame towards the browser). A connection whose
    // peer has ended is closed at once: nothing can arrive to be refused, and
    // the system still delivers what it holds for the peer. One whose time
    // ran out has had it.
    void closeBoth() {
        if (closed) return;
        closed = true;
        boost::system::error_code ignored;
        look.cancel();
        ws->socket().cancel(ignored);
        server.cancel(ignored);
        auto self = shared_from_this();
        if (browserOutOfTime)
            closeAbortively(ws->socket());
        else if (ws->peerEnded())
            ws->socket().close(ignored);
        else
            spawn(server.get_executor(), endConnection(self, ws->socket()), "relay");
        if (serverOutOfTime)
            closeAbortively(server);
        else if (serverEnded)
            server.close(ignored);
        else
            spawn(server.get_executor(), endConnection(self, server), "relay");
    }
};

// `socket` belongs to the state, which lives at least as long as this.
asio::awaitable<void> endConnection(std::shared_ptr<RelayState> /*keepAlive*/, tcp::socket& socket) {
    co_await closeWhenDelivered(socket, DrainUntil::peerHasEverything, bridgeEndTimeLimit);
}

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

asio::awaitable<void> browserToServer(std::shared_ptr<RelayState> state) {
    CloseBothOnExit closeBoth(*state);
    // A message of up to one read goes out in one write, as it came; a
    // longer one goes out a read's worth at a time as its frames arrive, so
    // that whatever its length it holds no more than this.
    MessageBuffer piece;
    MessageType type;
    for (;;) {
        bool messageEnded = false;
        if (co_await state->ws->receivePiece(type, piece, relayBufferSize, messageEnded)) co_return;
        if (state->closed) co_return;  // the bridge ended while the bytes came in
        if (piece.empty()) continue;  // nothing to write
        auto bytes = piece.view();
        state->aboutToSend();
        if (co_await state->calls.write(state->server, asio::buffer(bytes.data(), bytes.size()),
                                        &state->giveUpOnServer))
            co_return;
        piece.clear();
    }
}

// How one attempt to send a message through a pipe ended.
struct Spliced {
    enum Outcome {
        sent,        // a message of `length` bytes went out: read the next
        ended,       // the bridge is over
        noPipe,      // no pipe could be had now: copy this message
        unsupported, // these sockets cannot be spliced: copy from now on
    } outcome;
    std::size_t length = 0;
};

// One read of the destination, moved into a pipe and on to the browser as
// one message; the bytes never enter user space. The pipe is taken only once
// bytes are there to move and goes back once the message is out, so a bridge
// waiting on its destination holds none. `waitFirst`: see NextRead.
asio::awaitable<Spliced> spliceOneMessage(RelayState& state, bool waitFirst) {
    for (;;) {
        if (waitFirst) {
            auto [waitError] = co_await state.server.async_wait(tcp::socket::wait_read, asTuple);
            if (waitError || state.closed) co_return Spliced{Spliced::ended};
        } else {
            // The splice below and the send after it call the system
            // directly: with a destination that always has more and a
            // browser that always has room, neither ever waits, and without
            // this turn the other direction's read, whose bytes are already
            // in, would never run.
            co_await giveOthersATurn();
            if (state.closed) co_return Spliced{Spliced::ended};
        }
        boost::system::error_code ec;
        PooledPipe pipe = PooledPipe::take(ec);
        if (!pipe) co_return Spliced{spliceUnsupported(ec) ? Spliced::unsupported : Spliced::noPipe};
        std::size_t n = state.calls.splice(state.server, pipe, relayBufferSize, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            pipe.release();  // empty: back to the pool while the destination is quiet
            waitFirst = true;
            continue;
        }
        // Asked on the way in only: once bytes are in the pipe (and perhaps
        // the frame head is out) a splice that fails on the way out is a
        // failed write like any other.
        if (spliceUnsupported(ec)) co_return Spliced{Spliced::unsupported};
        // The message is out whole before the next read; a failure leaves
        // bytes in the pipe, and the lease then closes it.
        if (n > 0) state.aboutToSend();
        if (n > 0 && co_await state.ws->sendBinaryMessage(pipe, n, &state.giveUpOnBrowser))
            co_return Spliced{Spliced::ended};
        if (!ec && n == 0) state.serverEnded = true;  // read to the end
        if (ec || n == 0 || state.closed) co_return Spliced{Spliced::ended};
        co_return Spliced{Spliced::sent, n};
    }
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
    static const DestinationCalls calls{
        [](tcp::socket& socket, asio::const_buffer bytes, const GiveUpOnStall* giveUp) {
            return writeAll(socket, bytes, {}, giveUp);
        },
        spliceFromSocket,
    };
    return calls;
}

namespace {

// `counted` goes into the state, which outlives both pumps and both ends.
asio::awaitable<void> relayCounted(std::unique_ptr<WsConn> ws, tcp::socket tcp, const DestinationCalls& calls,
                                   const DeadPeerLimits& limits, OpenConnection counted) {
    // A peer that stops reading may hold only so much of the machine's
    // socket memory: both queues of both sockets are fixed before any of
    // the bridge's bytes flow.
    boundBridgeBuffers(ws->socket());
    boundBridgeBuffers(tcp);
    auto state = std::make_shared<RelayState>(std::move(ws), std::move(tcp), calls, std::move(counted));
    state->watchShutWindows(limits.unacknowledged);
    spawn(state->server.get_executor(), browserToServer(state), "relay");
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
        std::optional<std::size_t> sent;
        if (splicing && !next.intoRoom) {
            auto spliced = co_await spliceOneMessage(*state, next.waitFirst);
            if (spliced.outcome == Spliced::ended) co_return;
            if (spliced.outcome == Spliced::unsupported) splicing = false;
            if (spliced.outcome == Spliced::sent) sent = spliced.length;
            // noPipe (out of descriptors): this message is copied, the bridge goes on
        }
        if (!sent) {
            // Awaited here, not in a coroutine of its own: an idle bridge
            // waits in this read, and a frame less on each is memory saved.
            auto into = next.intoRoom ? room : longReads;
            auto [ec, got] = co_await state->server.async_read_some(asio::buffer(into.data(), into.size()), asTuple);
            if (state->closed) co_return;  // the bridge ended while the bytes came in
            // Bytes that come with an error are still delivered first.
            std::string_view bytes(reinterpret_cast<const char*>(into.data()), got);
            if (got > 0) state->aboutToSend();
            if (got > 0 && co_await state->ws->sendBinaryMessage(bytes, &state->giveUpOnBrowser)) co_return;
            if (ec == asio::error::eof) state->serverEnded = true;
            if (ec || state->closed) co_return;
            sent = got;
        }
        next = afterRead(next, *sent);
    }
}

} // namespace

asio::awaitable<void> relay(std::unique_ptr<WsConn> ws, tcp::socket tcp, const DestinationCalls& calls,
                            const DeadPeerLimits& limits) {
    co_await relayCounted(std::move(ws), std::move(tcp), calls, limits, OpenConnection());
}

asio::awaitable<void> dialAndRelay(std::unique_ptr<WsConn> ws, std::string host, std::uint16_t port,
                                   OnceLog& logOnce, OwnListener own, OpenConnection counted) {
    std::string address = joinHostPort(host, std::to_string(port));
    auto dialled = co_await dialTcp(host, port, dialTimeLimit, own);
    if (!dialled.socket) {
        logOnce("fail:" + address + ":" + dialled.error, "-> %s FAILED: %v", {address, dialled.error});
        ws->closeNow();
        co_return;
    }
    logOnce("up:" + address, "-> %s", {address});
    co_await relayCounted(std::move(ws), std::move(*dialled.socket), realDestinationCalls(), programDeadPeerLimits,
                          std::move(counted));
}

} // namespace skarnveld
