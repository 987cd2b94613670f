#include "relay/dial.hpp"

#include "net/as_tuple.hpp"
#include "net/deadline.hpp"
#include "net/host_port.hpp"
#include "net/spawn.hpp"
#include "net/tune_connection.hpp"
#include "platform/socket_tuning.hpp"
#include "relay/name_lookups.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <tuple>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string timeoutMessage(const std::string& address) { return "dial tcp " + address + ": i/o timeout"; }

// Shared by the two racing lists and the dial that waits for them; all on
// the dial's thread, so no locks.
struct Race {
    explicit Race(const asio::any_io_executor& executor) : finished(executor), fallbackGo(executor) {}
    asio::steady_timer finished;    // cancelled when a winner is found or both lists are done
    asio::steady_timer fallbackGo;  // cancelled when the primary list fails early
    std::optional<tcp::socket> winner;
    bool over = false;
    int listsRunning = 2;
    std::string primaryError;
    std::string fallbackError;
    Counter primaryFailure = Counter::dialTimedOut;
    std::vector<tcp::socket*> attempts;  // in progress, closed when the race ends

    void end() {
        over = true;
        for (auto* socket : attempts) {
            boost::system::error_code ignored;
            socket->close(ignored);
        }
        finished.cancel();
        fallbackGo.cancel();
    }
};

// One connection attempt, given up at `attemptDeadline`; a socket that the
// race closes meanwhile ends it too.
asio::awaitable<boost::system::error_code> attempt(Race& race, tcp::socket& socket, const tcp::endpoint& endpoint,
                                                   Clock::time_point attemptDeadline) {
    race.attempts.push_back(&socket);
    auto [ec] = co_await withDeadline(socket.async_connect(endpoint, asio::deferred), attemptDeadline);
    race.attempts.erase(std::find(race.attempts.begin(), race.attempts.end(), &socket));
    co_return ec;
}

asio::awaitable<void> tryList(std::shared_ptr<Race> race, std::vector<tcp::endpoint> list, bool primary,
                              Clock::time_point deadline, std::string address) {
    // The fallback waits, unless the primary list has failed already.
    if (!primary && race->primaryError.empty()) co_await race->fallbackGo.async_wait(asTuple);
    std::string firstError;
    Counter firstFailure = Counter::dialTimedOut;
    for (std::size_t i = 0; i < list.size() && !race->over; ++i) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            if (firstError.empty()) firstError = timeoutMessage(address);
            break;
        }
        tcp::socket socket(co_await asio::this_coro::executor);
        boost::system::error_code ec;
        socket.open(list[i].protocol(), ec);
        if (!ec) ec = co_await attempt(*race, socket, list[i], Clock::now() + attemptTimeLimit(left, list.size() - i));
        if (!ec && !race->over) {
            race->winner = std::move(socket);
            race->end();
            co_return;
        }
        if (race->over) co_return;  // a late connection, or one abandoned: closed with `socket`
        if (firstError.empty()) {
            firstFailure = connectFailure(ec);
            firstError = ec == asio::error::timed_out
                             ? timeoutMessage(address)
                             : "dial tcp " + joinHostPort(list[i].address().to_string(), std::to_string(list[i].port())) +
                                   ": " + ec.message();
        }
    }
    if (race->over) co_return;
    (primary ? race->primaryError : race->fallbackError) = firstError.empty() ? timeoutMessage(address) : firstError;
    if (primary) race->primaryFailure = firstFailure;
    if (primary) race->fallbackGo.cancel();  // the fallback need not wait any longer
    if (--race->listsRunning == 0) race->end();
}

} // namespace

AddressLists splitByFamily(const std::vector<tcp::endpoint>& endpoints) {
    AddressLists lists;
    if (endpoints.empty()) return lists;
    bool primaryV4 = endpoints.front().address().is_v4();
    for (const auto& endpoint : endpoints)
        (endpoint.address().is_v4() == primaryV4 ? lists.primary : lists.fallback).push_back(endpoint);
    return lists;
}

Clock::duration attemptTimeLimit(Clock::duration left, std::size_t addressesLeft) {
    if (left <= Clock::duration::zero()) return Clock::duration::zero();
    auto share = left / static_cast<long>(std::max<std::size_t>(addressesLeft, 1));
    auto floor = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(2));
    return std::min(left, std::max(share, floor));
}

Counter connectFailure(const boost::system::error_code& ec) {
    if (ec == asio::error::connection_refused) return Counter::dialRefused;
    if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
        ec == asio::error::network_down)
        return Counter::dialUnreachable;
    if (ec == asio::error::timed_out) return Counter::dialTimedOut;
    return Counter::dialOther;
}

DialResult lookupFailure(const LookupResult& lookup, const std::string& host, const std::string& address) {
    if (!lookup.done)
        return {std::nullopt, "dial tcp " + address + ": lookup " + host + ": i/o timeout", Counter::dialLookupTimedOut};
    const auto& ec = lookup.error;
    std::string cause = ec ? ec.message() : "no such host";
    Counter kind = Counter::dialOther;
    if (!ec || ec == asio::error::host_not_found || ec == asio::error::no_data)
        kind = Counter::dialNameNotFound;
    else if (ec == asio::error::host_not_found_try_again)  // the system's resolver had no answer in its time
        kind = Counter::dialLookupTimedOut;
    return {std::nullopt, "dial tcp: lookup " + host + ": " + cause, kind};
}

asio::awaitable<DialResult> dialTcp(std::string host, std::uint16_t port, Clock::duration limit, OwnListener own) {
    const auto deadline = Clock::now() + limit;
    const std::string address = joinHostPort(host, std::to_string(port));

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address_v4(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        auto lookup = co_await lookUpName(host, port, deadline);
        if (!lookup.done || lookup.error || lookup.endpoints.empty()) co_return lookupFailure(lookup, host, address);
        endpoints = std::move(lookup.endpoints);
    }
    std::erase_if(endpoints, [&own](const tcp::endpoint& endpoint) { return reachesOwnListener(endpoint, own); });
    if (endpoints.empty()) co_return DialResult{std::nullopt, ownListenerRefusal(address), Counter::dialOwnListener};
    co_return co_await dialEndpoints(std::move(endpoints), deadline, address);
}

asio::awaitable<DialResult> dialEndpoints(std::vector<tcp::endpoint> endpoints, Clock::time_point deadline,
                                          std::string address) {
    auto executor = co_await asio::this_coro::executor;
    // One address (an IP literal, or a name with one address) can never
    // need the fallback: one attempt with the whole limit, as the race
    // would make it, without the race's timers and second coroutine.
    if (endpoints.size() == 1) {
        const auto& endpoint = endpoints.front();
        tcp::socket socket(executor);
        boost::system::error_code ec;
        socket.open(endpoint.protocol(), ec);
        if (!ec) ec = makeNonBlocking(socket);  // once, for the writes that try the socket at once
        if (!ec) std::tie(ec) = co_await withDeadline(socket.async_connect(endpoint, asio::deferred), deadline);
        if (!ec) {
            tuneConnection(socket);
            co_return DialResult{std::move(socket), {}};
        }
        if (ec == asio::error::timed_out)
            co_return DialResult{std::nullopt, timeoutMessage(address), Counter::dialTimedOut};
        co_return DialResult{std::nullopt,
                             "dial tcp " + joinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port())) +
                                 ": " + ec.message(),
                             connectFailure(ec)};
    }
    auto lists = splitByFamily(endpoints);
    auto race = std::make_shared<Race>(executor);
    race->finished.expires_at(deadline);
    race->fallbackGo.expires_after(fallbackDelay);
    if (lists.fallback.empty()) race->listsRunning = 1;
    spawn(executor, tryList(race, std::move(lists.primary), true, deadline, address), "relay");
    if (!lists.fallback.empty())
        spawn(executor, tryList(race, std::move(lists.fallback), false, deadline, address), "relay");

    // A spawned list runs at once up to its first wait, so the race may be
    // over already (every socket failed to open): then there is no signal to
    // wait for.
    if (!race->over) co_await race->finished.async_wait(asTuple);
    if (!race->over) race->end();  // the overall limit came first
    if (race->winner) {
        tuneConnection(*race->winner);
        co_return DialResult{std::move(race->winner), {}};
    }
    if (!race->primaryError.empty()) co_return DialResult{std::nullopt, race->primaryError, race->primaryFailure};
    co_return DialResult{std::nullopt, timeoutMessage(address), Counter::dialTimedOut};
}

} // namespace skarnveld
