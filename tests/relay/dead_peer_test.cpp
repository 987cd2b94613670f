// A bridge whose peer vanishes without a word (its packets lost, no end, no
// reset) ends in bounded time, idle or with data in flight, and counts as
// ended by a vanished peer however the time-out reaches it; a peer that is
// alive but reads nothing keeps its bridge. The vanishing peer sits in a
// network namespace of its own, joined to the bridge's by a veth pair; the
// namespaces have no other route, so nothing the bridge retransmits can
// leave the machine. The limits are shorter than the program's, through the
// same calls.

#include "relay/relay.hpp"

#include "net/shut_window_watch.hpp"
#include "net/tune_connection.hpp"
#include "platform/process.hpp"
#include "support/counts.hpp"
#include "support/test_bytes.hpp"
#include "support/ws_frames.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

#if defined(__linux__)

// Keep-alive 2 s, then two probes 2 s apart; bytes unacknowledged for 6 s.
// Without the probe count and the limit a quiet bridge would end after
// 2 + 9 × 2 = 20 s, one with data in flight after a quarter of an hour.
const DeadPeerLimits testLimits{KeepAlive{2s, 2s, 2}, 6s};
// Well past the limits above, well short of 20 s.
constexpr auto endBound = 15s;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The bridge's namespace and the vanishing peer's, joined by a veth pair.
class TwoNamespaces {
public:
    TwoNamespaces()
        : bridgeSide_("skv-dp-b-" + std::to_string(::getpid())), peerSide_("skv-dp-p-" + std::to_string(::getpid())) {
        if (::geteuid() != 0) {
            skip_ = "network namespaces need root here";
            return;
        }
        removeAll();
        const std::string& b = bridgeSide_;
        const std::string& p = peerSide_;
        if (!run("ip netns add " + b) || !run("ip netns add " + p)) {
            skip_ = "no network namespaces here";
            removeAll();
            return;
        }
        made_ = true;
        bool ok = run("ip -n " + b + " link add d0 type veth peer name d1 netns " + p) &&
                  run("ip -n " + b + " addr add " + bridgeAddress + "/24 dev d0") &&
                  run("ip -n " + p + " addr add " + peerAddress + "/24 dev d1") &&
                  run("ip -n " + b + " link set d0 up") && run("ip -n " + p + " link set d1 up") &&
                  run("ip -n " + b + " link set lo up") && run("ip -n " + p + " link set lo up");
        if (!ok) skip_ = "no veth pair between network namespaces here";
    }
    ~TwoNamespaces() {
        if (!made_) return;
        // The links go with the namespaces: their addresses go nowhere first.
        vanish();
        removeAll();
    }
    const std::string& skip() const { return skip_; }

    // Every packet between the two namespaces is lost from now on.
    void vanish() {
        if (vanished_) return;
        vanished_ = true;
        EXPECT_TRUE(run("ip -n " + bridgeSide_ + " route add blackhole " + std::string(peerAddress) + "/32"));
        EXPECT_TRUE(run("ip -n " + peerSide_ + " route add blackhole " + std::string(bridgeAddress) + "/32"));
    }

    // Runs `make` with the calling thread in one namespace: the sockets it
    // opens belong there for life.
    template <typename Make>
    auto inBridgeSide(Make make) { return inside(bridgeSide_, make); }
    template <typename Make>
    auto inPeerSide(Make make) { return inside(peerSide_, make); }

    static constexpr const char* bridgeAddress = "10.251.0.1";
    static constexpr const char* peerAddress = "10.251.0.2";

private:
    template <typename Make>
    auto inside(const std::string& name, Make make) {
        int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int there = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        struct Back {
            int home, there;
            ~Back() {
                if (home >= 0 && ::setns(home, CLONE_NEWNET) != 0) std::abort();  // never left elsewhere
                ::close(home);
                ::close(there);
            }
        } back{home, there};
        if (home < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + name);
        return make();
    }
    void removeAll() {
        run("ip netns del " + bridgeSide_);
        run("ip netns del " + peerSide_);
    }

    std::string bridgeSide_, peerSide_, skip_;
    bool made_ = false;
    bool vanished_ = false;
};

// Byte `at` of every stream the tests send: a loss, a repeat or a reordering shows.
char patternByte(std::size_t at) { return static_cast<char>(at % 251); }
std::string pattern(std::size_t from, std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = patternByte(from + i);
    return out;
}

// Server frames' payloads as they arrive over a byte stream.
struct FramePayloads {
    std::string pending, joined;
    bool malformed = false;
    void add(const char* data, std::size_t n) {
        pending.append(data, n);
        for (;;) {
            std::size_t used = 0;
            auto frame = testing::parseServerFrame(pending, used);
            if (!frame) return;
            if (frame->opcode != 2) malformed = true;
            joined += frame->payload;
            pending.erase(0, used);
        }
    }
};

enum class Peer { browser, destination };

// One bridge in-process: the peer that may vanish in the peers' namespace,
// the other on the bridge namespace's loopback. Raw frames, no upgrade.
// The relay's own calls, but for a splice that finds it cannot: the bridge
// copies every message, as where the system does not splice.
const DestinationCalls& copyingCalls() {
    static const DestinationCalls calls{realDestinationCalls().write,
                                        [](tcp::socket&, PooledPipe&, std::size_t, boost::system::error_code& ec) {
                                            ec = asio::error::operation_not_supported;
                                            return std::size_t{0};
                                        }};
    return calls;
}

struct Bridge {
    // `calls`: see relay(); the relay's own when none.
    Bridge(TwoNamespaces& nets, Peer far, const DestinationCalls* calls = nullptr) {
        ignoreBrokenPipeSignal();
        const char* frontAt = far == Peer::browser ? TwoNamespaces::bridgeAddress : "127.0.0.1";
        const char* destinationAt = far == Peer::destination ? TwoNamespaces::peerAddress : "127.0.0.1";
        auto side = [&](Peer peer, auto make) {
            return far == peer ? nets.inPeerSide(make) : nets.inBridgeSide(make);
        };
        // The browser's connection is accepted on a listener tuned as the
        // program's is; the destination's is dialled and tuned.
        tcp::acceptor front = nets.inBridgeSide([&] {
            tcp::acceptor a(context, {asio::ip::make_address(frontAt), 0});
            tuneListener(a, testLimits);
            return a;
        });
        tcp::acceptor back = side(Peer::destination, [&] {
            tcp::acceptor a(context, {asio::ip::make_address(destinationAt), 0});
            a.set_option(tcp::socket::receive_buffer_size(65536));  // taken over by what it accepts
            return a;
        });
        browser = side(Peer::browser, [&] {
            tcp::socket s(context);
            s.open(tcp::v4());
            s.set_option(tcp::socket::receive_buffer_size(65536));
            s.connect(front.local_endpoint());
            return s;
        });
        tcp::socket browserSide(context);
        front.accept(browserSide);
        tuneAcceptedConnection(browserSide, testLimits);
        tcp::socket dialled = nets.inBridgeSide([&] {
            tcp::socket s(context);
            s.connect(back.local_endpoint());
            return s;
        });
        tuneConnection(dialled, testLimits);
        back.accept(destination);

        const auto& settings = bridgeUpgradeSettings();
        auto ws = WsConn::open(std::move(browserSide), settings.readBufferSize, settings.ownerRoomSize);
        auto relayed = calls ? relay(std::move(ws), std::move(dialled), *calls, testLimits)
                             : relay(std::move(ws), std::move(dialled), testLimits);
        asio::co_spawn(context, std::move(relayed),
                       [this](std::exception_ptr e) {
                           if (e) failed = true;
                           ended = true;
                       });
        loop = std::thread([this] { context.run_for(90s); });
    }
    ~Bridge() {
        boost::system::error_code ignored;
        browser.close(ignored);
        destination.close(ignored);
        // A bridge stuck on its vanished peer is not waited for.
        if (!endsWithin(10s)) context.stop();
        if (loop.joinable()) loop.join();
    }
    // Whether the bridge ended within `limit`.
    bool endsWithin(std::chrono::milliseconds limit) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        return ended;
    }

    asio::io_context context;
    tcp::socket browser{context}, destination{context};
    std::atomic<bool> ended{false}, failed{false};
    std::thread loop;
};

// Sends on `socket` until `stop`, each time what `next` gives, whole; with
// `pace` between sends, else as fast as the socket takes them. Bounded: 60 s.
// Counts in `sentUnits` how many of `next`'s units went out whole; sets
// `done` when it returns.
std::thread sendUntil(tcp::socket& socket, std::atomic<bool>& stop, std::chrono::milliseconds pace,
                      std::function<std::string(std::size_t)> next, std::atomic<std::size_t>& sentUnits,
                      std::atomic<bool>* done = nullptr) {
    return std::thread([&socket, &stop, pace, next = std::move(next), &sentUnits, done] {
        struct Done {
            std::atomic<bool>* flag;
            ~Done() {
                if (flag) *flag = true;
            }
        } markDone{done};
        const int fd = socket.native_handle();
        timeval limit{0, 200'000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        auto until = std::chrono::steady_clock::now() + 60s;
        while (!stop && std::chrono::steady_clock::now() < until) {
            std::string unit = next(sentUnits);
            std::size_t at = 0;
            while (at < unit.size() && std::chrono::steady_clock::now() < until) {
                ssize_t n = ::send(fd, unit.data() + at, unit.size() - at, MSG_NOSIGNAL);
                if (n > 0) at += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
            }
            if (at < unit.size()) return;
            ++sentUnits;
            if (pace.count() > 0) std::this_thread::sleep_for(pace);
        }
    });
}

// Whether the connection of `socket` ends (an end or an error) within `limit`,
// what arrives before being dropped.
bool seesItsEnd(tcp::socket& socket, std::chrono::milliseconds limit) {
    const int fd = socket.native_handle();
    timeval step{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    auto until = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
    return false;
}

// A message each way, checked.
void exchangeBothWays(Bridge& bridge) {
    asio::write(bridge.browser, asio::buffer(testing::clientFrame(2, "up?")));
    char got[3];
    asio::read(bridge.destination, asio::buffer(got));
    ASSERT_EQ(std::string(got, 3), "up?");
    asio::write(bridge.destination, asio::buffer(std::string("yes")));
    char frame[5];
    asio::read(bridge.browser, asio::buffer(frame));
    ASSERT_EQ(std::string(frame + 2, 3), "yes");
}

constexpr std::size_t unitSize = 1000;

std::string browserUnit(std::size_t index, std::size_t size) {
    return testing::clientFrame(2, pattern(index * size, size));
}

struct VanishCase {
    const char* name;
    Peer vanishing;
    bool inFlight;         // the other peer keeps sending towards the vanished one
    bool flatOut = false;  // the browser sends flat out, not 64 B at 20 a second (the destination always does)
    bool copied = false;   // the bridge copies what it would splice
};

void PrintTo(const VanishCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(Peer peer, std::ostream* out) { *out << (peer == Peer::browser ? "browser" : "destination"); }

class DeadPeer : public ::testing::TestWithParam<VanishCase> {};

// Whether a bridge here can limit how long its bytes stay unacknowledged
// (some systems and emulators cannot set or read what that needs).
bool bridgesLimitUnacknowledgedTime() {
    asio::io_context context;
    tcp::acceptor listener(context, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(context), server(context);
    client.connect(listener.local_endpoint());
    listener.accept(server);
    return ShutWindowWatch().start(client, std::chrono::seconds(1));
}

TEST_P(DeadPeer, TheBridgeEndsInBoundedTime) {
    const auto& c = GetParam();
    TwoNamespaces nets;
    if (!nets.skip().empty()) GTEST_SKIP() << nets.skip();
    if (c.inFlight && !bridgesLimitUnacknowledgedTime())
        GTEST_SKIP() << "this system cannot limit how long sent bytes stay unacknowledged";
    const auto before = countsNow();
    Bridge bridge(nets, c.vanishing, c.copied ? &copyingCalls() : nullptr);

    // The bridge works both ways before the peer goes.
    ASSERT_NO_FATAL_FAILURE(exchangeBothWays(bridge));

    nets.vanish();
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sent{0};
    std::thread sender;
    tcp::socket& survivor = c.vanishing == Peer::browser ? bridge.destination : bridge.browser;
    if (c.inFlight) {
        if (c.vanishing == Peer::destination) {
            const std::size_t size = c.flatOut ? unitSize : 64;
            sender = sendUntil(survivor, stop, c.flatOut ? 0ms : 50ms,
                               [size](std::size_t i) { return browserUnit(i, size); }, sent);
        } else {  // flat out
            sender = sendUntil(survivor, stop, 0ms, [](std::size_t i) { return pattern(i * unitSize, unitSize); }, sent);
        }
    }
    const bool ended = bridge.endsWithin(endBound);
    stop = true;
    if (sender.joinable()) sender.join();
    EXPECT_TRUE(ended) << "the bridge still stood " << endBound.count() << " s after its peer vanished";
    EXPECT_FALSE(bridge.failed);
    // The peer that stayed is told: its connection ends too.
    if (ended) {
        EXPECT_TRUE(seesItsEnd(survivor, 10s));
        EXPECT_TRUE(testing::endedOnceAs(before, Counter::endVanishedPeer));
    }
    if (c.inFlight) {
        EXPECT_GT(sent.load(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Vanishing, DeadPeer,
                         ::testing::Values(VanishCase{"IdleDestination", Peer::destination, false},
                                           VanishCase{"IdleBrowser", Peer::browser, false},
                                           VanishCase{"DestinationWhileTheBrowserSends", Peer::destination, true},
                                           VanishCase{"BrowserWhileTheDestinationFloods", Peer::browser, true},
                                           // Each stalls a write that is a
                                           // send of the event library's
                                           // own, not a wait for room.
                                           VanishCase{"DestinationWhileTheBrowserFloods", Peer::destination, true, true},
                                           VanishCase{"BrowserWhileTheDestinationFloodsCopied", Peer::browser, true,
                                                      false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that stops reading for four times the limit keeps its bridge, and
// then gets every byte, once and in order.
class NonReadingPeer : public ::testing::TestWithParam<Peer> {};

TEST_P(NonReadingPeer, KeepsItsBridgeAndThenGetsEveryByte) {
    const Peer reader = GetParam();
    TwoNamespaces nets;
    if (!nets.skip().empty()) GTEST_SKIP() << nets.skip();
    Bridge bridge(nets, reader);  // the reader across the veth pair, alive
    tcp::socket& readerSocket = reader == Peer::browser ? bridge.browser : bridge.destination;
    tcp::socket& senderSocket = reader == Peer::browser ? bridge.destination : bridge.browser;

    // Quiet long enough first for the bridge to stop looking at its
    // connections: the flood must wake it.
    ASSERT_NO_FATAL_FAILURE(exchangeBothWays(bridge));
    std::this_thread::sleep_for(2 * shutWindowLookInterval(testLimits.unacknowledged) + 500ms);

    std::atomic<bool> stop{false}, senderDone{false};
    std::atomic<std::size_t> sent{0};
    std::thread sender = reader == Peer::browser
        ? sendUntil(senderSocket, stop, 0ms, [](std::size_t i) { return pattern(i * unitSize, unitSize); }, sent,
                    &senderDone)
        : sendUntil(senderSocket, stop, 0ms, [](std::size_t i) { return browserUnit(i, unitSize); }, sent,
                    &senderDone);
    std::this_thread::sleep_for(4 * testLimits.unacknowledged);
    EXPECT_FALSE(bridge.ended) << "a peer that only stopped reading lost its bridge";
    stop = true;

    // Reads until everything sent is in: the sender finishes its last unit
    // once the reader makes room.
    const int fd = readerSocket.native_handle();
    timeval step{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    FramePayloads frames;
    std::string raw;
    auto received = [&]() -> const std::string& { return reader == Peer::browser ? frames.joined : raw; };
    auto until = std::chrono::steady_clock::now() + 30s;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            if (reader == Peer::browser) frames.add(buffer, static_cast<std::size_t>(n));
            else raw.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            break;  // the end: fails below unless everything is in
        } else if (senderDone && received().size() >= sent * unitSize) {
            break;
        }
    }
    sender.join();
    EXPECT_FALSE(bridge.ended) << "the bridge ended while its peer read";
    EXPECT_FALSE(frames.malformed);
    ASSERT_GT(sent.load(), 0u);
    ASSERT_EQ(received().size(), sent * unitSize);
    EXPECT_TRUE(received() == pattern(0, sent * unitSize)) << "bytes lost, repeated or out of order";
}

INSTANTIATE_TEST_SUITE_P(AliveButNotReading, NonReadingPeer, ::testing::Values(Peer::browser, Peer::destination),
                         [](const auto& info) { return info.param == Peer::browser ? "Browser" : "Destination"; });

#endif

} // namespace
} // namespace skarnveld
