// The dialler: how resolved addresses are split and timed, and the race of
// the two address families against loopback ports that accept, refuse or
// never answer.

#include "relay/dial.hpp"
#include "support/tcp_peers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#ifndef _WIN32
#include "support/no_more_descriptors.hpp"
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace skarnveld::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

tcp::endpoint endpoint(const char* address, int port) {
    return {asio::ip::make_address(address), static_cast<std::uint16_t>(port)};
}
tcp::endpoint loopback4(int port) { return endpoint("127.0.0.1", port); }
tcp::endpoint loopback6(int port) { return endpoint("::1", port); }

std::string describe(const std::vector<tcp::endpoint>& endpoints) {
    std::string text;
    for (const auto& e : endpoints) text += (text.empty() ? "" : " ") + e.address().to_string();
    return text;
}

// A port of the loopback address of `family` that accepts connections (the
// kernel completes them; no one needs to accept).
Fd listeningLoopback(int family) {
    Fd fd = boundLoopback(family);
    if (fd.valid() && ::listen(fd.get(), 16) != 0) fd.reset();
    return fd;
}

// ---------------------------------------------------------------------------
// The policy without I/O.

TEST(SplitByFamilyTest, FirstAddressChoosesThePrimaryFamilyAndOrderIsKept) {
    const auto a4 = endpoint("192.0.2.1", 80), b4 = endpoint("198.51.100.7", 80);
    const auto a6 = endpoint("2001:db8::1", 80), b6 = endpoint("2001:db8::2", 80);
    struct Case {
        std::vector<tcp::endpoint> resolved, primary, fallback;
    } cases[] = {
        {{}, {}, {}},
        {{a4}, {a4}, {}},
        {{a6}, {a6}, {}},
        {{b4, a4}, {b4, a4}, {}},
        {{a6, a4, b6, b4}, {a6, b6}, {a4, b4}},
        {{a4, a6, b6, b4}, {a4, b4}, {a6, b6}},
        {{b6, a4, a6}, {b6, a6}, {a4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.resolved));
        auto lists = splitByFamily(c.resolved);
        EXPECT_EQ(lists.primary, c.primary);
        EXPECT_EQ(lists.fallback, c.fallback);
    }
}

TEST(AttemptTimeLimitTest, TimeLeftIsSharedWithAFloorOfTwoSeconds) {
    struct Case {
        milliseconds left;
        std::size_t addressesLeft;
        milliseconds expected;
    } cases[] = {
        {milliseconds(10000), 1, milliseconds(10000)},
        {milliseconds(10000), 2, milliseconds(5000)},
        {milliseconds(10000), 4, milliseconds(2500)},
        {milliseconds(10000), 5, milliseconds(2000)},
        {milliseconds(10000), 8, milliseconds(2000)},  // 1.25 s each: the floor
        {milliseconds(3000), 2, milliseconds(2000)},
        {milliseconds(2000), 3, milliseconds(2000)},
        {milliseconds(1500), 1, milliseconds(1500)},   // under the floor: all that is left
        {milliseconds(1500), 3, milliseconds(1500)},
        {milliseconds(0), 1, milliseconds(0)},
        {milliseconds(-50), 2, milliseconds(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.left.count()) + " ms for " + std::to_string(c.addressesLeft));
        EXPECT_EQ(attemptTimeLimit(c.left, c.addressesLeft), c.expected);
    }
}

// The kind a failure counts under, from what the dial knows: the system's
// error for an attempt, the lookup's result for a name.
TEST(DialFailureKindTest, AnAttemptsErrorTellsItsKind) {
    struct Case {
        boost::system::error_code ec;
        Counter kind;
    } cases[] = {
        {asio::error::connection_refused, Counter::dialRefused},
        {asio::error::host_unreachable, Counter::dialUnreachable},
        {asio::error::network_unreachable, Counter::dialUnreachable},
        {asio::error::network_down, Counter::dialUnreachable},
        {asio::error::timed_out, Counter::dialTimedOut},
        {asio::error::no_descriptors, Counter::dialOther},
        {asio::error::address_family_not_supported, Counter::dialOther},
    };
    for (const auto& c : cases) EXPECT_EQ(connectFailure(c.ec), c.kind) << c.ec.message();
}

TEST(DialFailureKindTest, ALookupWithoutAnAddressTellsItsKindAndItsText) {
    const boost::system::error_code hostNotFound = asio::error::host_not_found;
    const boost::system::error_code tryAgain = asio::error::host_not_found_try_again;
    const boost::system::error_code noRecovery = asio::error::no_recovery;
    struct Case {
        const char* what;
        LookupResult lookup;
        Counter kind;
        std::string error;
    } cases[] = {
        {"the deadline came first", {false, {}, {}}, Counter::dialLookupTimedOut,
         "dial tcp game.test:7000: lookup game.test: i/o timeout"},
        {"no such name", {true, asio::error::host_not_found, {}}, Counter::dialNameNotFound,
         "dial tcp: lookup game.test: " + hostNotFound.message()},
        {"a name without addresses", {true, asio::error::no_data, {}}, Counter::dialNameNotFound,
         "dial tcp: lookup game.test: " + boost::system::error_code(asio::error::no_data).message()},
        {"an answer with no address in it", {true, {}, {}}, Counter::dialNameNotFound,
         "dial tcp: lookup game.test: no such host"},
        {"the system's resolver had no answer in its time", {true, asio::error::host_not_found_try_again, {}},
         Counter::dialLookupTimedOut, "dial tcp: lookup game.test: " + tryAgain.message()},
        {"the name server failed", {true, asio::error::no_recovery, {}}, Counter::dialOther,
         "dial tcp: lookup game.test: " + noRecovery.message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto failed = lookupFailure(c.lookup, "game.test", "game.test:7000");
        EXPECT_FALSE(failed.socket);
        EXPECT_EQ(failed.failure, c.kind);
        EXPECT_EQ(failed.error, c.error);
    }
}

// ---------------------------------------------------------------------------
// Dialling on loopback.

class DialTest : public ::testing::Test {
protected:
    struct Outcome {
        bool finished = false;
        DialResult result;
        Clock::duration elapsed{};
    };

    // Runs `dial` to its end, within a bound; `atEnd` runs the moment the
    // dial delivers its result, before anything it left behind can run.
    // The completion owns what it writes: a dial that outlives its bound
    // finishes during a later run, long after this one has returned.
    Outcome run(asio::awaitable<DialResult> dial, std::function<void()> atEnd = {}) {
        auto outcome = std::make_shared<Outcome>();
        io_.restart();
        const auto start = Clock::now();
        asio::co_spawn(io_, std::move(dial),
                       [outcome, start, atEnd = std::move(atEnd)](std::exception_ptr error, DialResult result) {
                           outcome->elapsed = Clock::now() - start;
                           outcome->finished = !error;
                           outcome->result = std::move(result);
                           if (atEnd) atEnd();
                       });
        io_.run_for(std::chrono::seconds(15));
        return std::move(*outcome);
    }

    // dialEndpoints with a limit from now.
    Outcome runEndpoints(std::vector<tcp::endpoint> endpoints, milliseconds limit, std::string address,
                         std::function<void()> atEnd = {}) {
        return run(dialEndpoints(std::move(endpoints), Clock::now() + limit, std::move(address)), std::move(atEnd));
    }

    static tcp::endpoint peerOf(const Outcome& outcome) {
        boost::system::error_code ec;
        auto peer = outcome.result.socket->remote_endpoint(ec);
        EXPECT_FALSE(ec) << ec.message();
        return peer;
    }

    asio::io_context io_;
};

TEST_F(DialTest, Ipv4LiteralConnectsOrNamesTheAddressInItsError) {
    Fd open = listeningLoopback(AF_INET);
    Fd refusing = boundLoopback(AF_INET);
    ASSERT_TRUE(open.valid() && refusing.valid());
    const int openPort = localPort(open.get());
    const int refusingPort = localPort(refusing.get());

    auto connected = run(dialTcp("127.0.0.1", static_cast<std::uint16_t>(openPort), std::chrono::seconds(2)));
    ASSERT_TRUE(connected.finished);
    ASSERT_TRUE(connected.result.socket.has_value()) << connected.result.error;
    EXPECT_EQ(peerOf(connected), loopback4(openPort));

    auto refused = run(dialTcp("127.0.0.1", static_cast<std::uint16_t>(refusingPort), std::chrono::seconds(2)));
    ASSERT_TRUE(refused.finished);
    EXPECT_FALSE(refused.result.socket.has_value());
    EXPECT_NE(refused.result.error.find("127.0.0.1:" + std::to_string(refusingPort)), std::string::npos)
        << refused.result.error;
    // Refused, not left to the limit ("i/o timeout").
    EXPECT_NE(refused.result.error.find("refused"), std::string::npos) << refused.result.error;
    EXPECT_EQ(refused.result.failure, Counter::dialRefused);
}

// An address that reaches this program's listener is never tried; when it
// is all there is, the dial fails as such.
TEST_F(DialTest, ADestinationThatIsTheOwnListenerIsNotDialled) {
    Fd open = listeningLoopback(AF_INET);
    ASSERT_TRUE(open.valid());
    const auto port = static_cast<std::uint16_t>(localPort(open.get()));
    auto outcome = run(dialTcp("127.0.0.1", port, std::chrono::seconds(2), OwnListener{port, std::nullopt}));
    ASSERT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.result.socket.has_value());
    EXPECT_EQ(outcome.result.error, ownListenerRefusal("127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(outcome.result.failure, Counter::dialOwnListener);
}

TEST_F(DialTest, FallbackStartsAtOnceWhenThePrimaryIsRefused) {
    for (int primaryFamily : {AF_INET6, AF_INET}) {
        const int fallbackFamily = primaryFamily == AF_INET ? AF_INET6 : AF_INET;
        SCOPED_TRACE(primaryFamily == AF_INET ? "IPv4 refused, IPv6 open" : "IPv6 refused, IPv4 open");
        Fd refusing = boundLoopback(primaryFamily);
        Fd open = listeningLoopback(fallbackFamily);
        ASSERT_TRUE(refusing.valid() && open.valid()) << "loopback of both families is needed";
        auto at = [](int family, int port) { return family == AF_INET ? loopback4(port) : loopback6(port); };
        const auto winner = at(fallbackFamily, localPort(open.get()));

        // The whole dial may take less than the fallback's delay: had the
        // fallback waited for it, the dial would have ended in a time-out.
        auto limit = fallbackDelay * 5 / 6;
        auto outcome = runEndpoints({at(primaryFamily, localPort(refusing.get())), winner}, limit, "localhost:1");
        ASSERT_TRUE(outcome.finished);
        ASSERT_TRUE(outcome.result.socket.has_value()) << outcome.result.error;
        EXPECT_EQ(peerOf(outcome), winner);
    }
}

TEST_F(DialTest, WhenEverythingFailsThePrimaryListsFirstErrorIsReported) {
    Fd a4 = boundLoopback(AF_INET), b4 = boundLoopback(AF_INET), a6 = boundLoopback(AF_INET6);
    ASSERT_TRUE(a4.valid() && b4.valid() && a6.valid());
    const auto first4 = loopback4(localPort(a4.get())), second4 = loopback4(localPort(b4.get()));
    const auto only6 = loopback6(localPort(a6.get()));
    auto text = [](const tcp::endpoint& e) {
        return e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                                   : e.address().to_string() + ":" + std::to_string(e.port());
    };
    struct Case {
        std::vector<tcp::endpoint> endpoints;
        tcp::endpoint reported;
    } cases[] = {
        {{only6, first4}, only6},
        {{first4, only6}, first4},
        {{first4, only6, second4}, first4},
        {{second4, first4, only6}, second4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.endpoints));
        auto outcome = runEndpoints(c.endpoints, milliseconds(5000), "localhost:1");
        ASSERT_TRUE(outcome.finished);
        EXPECT_FALSE(outcome.result.socket.has_value());
        const std::string& error = outcome.result.error;
        EXPECT_NE(error.find(text(c.reported)), std::string::npos) << error;
        for (const auto& other : c.endpoints) {
            if (other != c.reported) {
                EXPECT_EQ(error.find(text(other)), std::string::npos) << error;
            }
        }
        EXPECT_NE(error.find("refused"), std::string::npos) << "not left to the limit: " << error;
        EXPECT_EQ(outcome.result.failure, Counter::dialRefused);
    }
}

// The sockets of a silent listener's port must be watched in the system's
// connection table; make sure that reading it shows a hanging attempt at all.
void expectSynSentVisible(int port) {
    Fd probe(openTcpSocket(AF_INET, true));
    ASSERT_TRUE(probe.valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connectTo(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Under Wine the attempt is made by another process, a moment later.
    auto shows = [&](int count) {
        const auto until = Clock::now() + std::chrono::seconds(3);
        std::optional<int> seen = synSentTo(port);
        while (seen != count && Clock::now() < until) {
            std::this_thread::sleep_for(milliseconds(10));
            seen = synSentTo(port);
        }
        return seen;
    };
    ASSERT_EQ(shows(1), 1) << "an unanswered attempt does not show in the system's connection table";
    probe.reset();
    ASSERT_EQ(shows(0), 0);
}

constexpr const char* notSilent =
    "this kernel answers connection attempts on a full accept queue, so no local port can be made "
    "to never answer";

TEST_F(DialTest, LateFallbackWinsAndThePendingPrimaryIsAbandoned) {
    SilentListener silent(boundLoopback(AF_INET));
    if (!silent.silent()) GTEST_SKIP() << notSilent;
    expectSynSentVisible(silent.port());
    Fd open = listeningLoopback(AF_INET6);
    ASSERT_TRUE(open.valid());

    std::optional<int> pendingAtEnd;
    auto outcome = runEndpoints({loopback4(silent.port()), loopback6(localPort(open.get()))}, milliseconds(5000),
                                "localhost:1", [&] { pendingAtEnd = synSentTo(silent.port()); });
    ASSERT_TRUE(outcome.finished);
    ASSERT_TRUE(outcome.result.socket.has_value()) << outcome.result.error;
    EXPECT_EQ(peerOf(outcome), loopback6(localPort(open.get())));
    // The fallback waited its delay for the primary, but not for the
    // primary's own time limit: that is all of the dial's 5 s (it is its
    // list's only address), after which nothing could have won.
    EXPECT_GE(outcome.elapsed, fallbackDelay);
    EXPECT_EQ(pendingAtEnd, 0) << "the primary's attempt was still under way when the winner was handed out";
}

// A silent destination times out at the dial's overall limit, not before,
// and leaves no attempt behind: alone, or with a fallback that is refused
// early, whose refusal is not what is reported.
TEST_F(DialTest, SilentDestinationTimesOutAtTheOverallLimitAndLeavesNoAttempt) {
    struct Case {
        const char* name;
        bool refusedFallback;
        milliseconds limit;
    } cases[] = {
        {"one silent address", false, milliseconds(1000)},
        {"a silent primary and a refused fallback", true, milliseconds(1500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SilentListener silent(boundLoopback(AF_INET));
        if (!silent.silent()) GTEST_SKIP() << notSilent;
        const std::string address = "127.0.0.1:" + std::to_string(silent.port());
        std::vector<asio::ip::tcp::endpoint> endpoints{loopback4(silent.port())};
        Fd refusing;
        if (c.refusedFallback) {
            refusing = boundLoopback(AF_INET6);
            ASSERT_TRUE(refusing.valid());
            endpoints.push_back(loopback6(localPort(refusing.get())));
        }

        std::optional<int> pendingAtEnd;
        auto outcome = runEndpoints(endpoints, c.limit, address, [&] { pendingAtEnd = synSentTo(silent.port()); });
        ASSERT_TRUE(outcome.finished);
        EXPECT_FALSE(outcome.result.socket.has_value());
        EXPECT_EQ(outcome.result.error, "dial tcp " + address + ": i/o timeout");
        EXPECT_EQ(outcome.result.failure, Counter::dialTimedOut);
        EXPECT_GE(outcome.elapsed, c.limit - milliseconds(50));
        EXPECT_LT(outcome.elapsed, c.limit + std::chrono::seconds(5)) << "not at the limit";
        EXPECT_EQ(pendingAtEnd, 0) << "the attempt outlived the dial";
    }
}

TEST_F(DialTest, SilentAddressGetsItsShareAndTheNextOneIsTried) {
    // 3 s for two addresses: 1.5 s each, raised to the floor of 2 s.
    SilentListener silent(boundLoopback(AF_INET));
    if (!silent.silent()) GTEST_SKIP() << notSilent;
    Fd open = listeningLoopback(AF_INET);
    ASSERT_TRUE(open.valid());

    std::optional<int> pendingAtEnd;
    auto outcome = runEndpoints({loopback4(silent.port()), loopback4(localPort(open.get()))}, milliseconds(3000),
                                "localhost:1", [&] { pendingAtEnd = synSentTo(silent.port()); });
    ASSERT_TRUE(outcome.finished);
    // The second address won before the 3 s were up, after the first had
    // its share, and the first's attempt was given up.
    ASSERT_TRUE(outcome.result.socket.has_value()) << outcome.result.error;
    EXPECT_EQ(peerOf(outcome), loopback4(localPort(open.get())));
    EXPECT_GE(outcome.elapsed, milliseconds(1950));
    EXPECT_EQ(pendingAtEnd, 0) << "the first address's attempt outlived its share";
}

// When every attempt fails before it waits for anything (no descriptor is
// left for a socket), the dial reports that at once, not at its limit. Run in
// a child process, whose descriptors can be used up without harm.
TEST_F(DialTest, AFailureBeforeAnyAttemptWaitsIsReportedAtOnce) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no limit on a process's sockets that a test can lower, nor fork";
#else
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime needs descriptors of its own (it checks memory
    // it is about to report through a pipe), and this test takes them away.
    GTEST_SKIP() << "not with the sanitizers";
#endif
    Fd open = listeningLoopback(AF_INET);
    ASSERT_TRUE(open.valid());
    const int port = localPort(open.get());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The event loop's own descriptors first, then none left.
        asio::steady_timer touch(io_, std::chrono::hours(1));
        touch.async_wait([](boost::system::error_code) {});
        io_.poll();
        NoMoreDescriptors noneLeft;
        if (!noneLeft.lowered()) ::_exit(2);
        touch.cancel();
        auto outcome = runEndpoints({loopback4(port)}, milliseconds(5000), "127.0.0.1:" + std::to_string(port));
        // The system's own failure, not the limit's "i/o timeout".
        bool atOnce = outcome.finished && !outcome.result.socket &&
                      outcome.result.error.find("i/o timeout") == std::string::npos &&
                      outcome.result.failure == Counter::dialOther;
        ::_exit(atOnce ? 0 : 1);
    }
    int status = -1;
    auto until = Clock::now() + std::chrono::seconds(15);
    while (::waitpid(child, &status, WNOHANG) == 0 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
    if (Clock::now() >= until) ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not finish";
    ASSERT_NE(WEXITSTATUS(status), 2) << "the child could not lower its descriptor limit";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failure was not reported at once";
#endif
}

} // namespace
} // namespace skarnveld::testing
