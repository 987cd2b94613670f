#pragma once
// Dialling a destination: name resolution and connection attempts under one
// overall time limit, IPv4 and IPv6 raced as RFC 6555 suggests.

#include "base/counters.hpp"
#include "relay/name_lookups.hpp"
#include "relay/own_listener.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace skarnveld {

// A bridge's whole dial: the lookup and every connection attempt.
inline constexpr std::chrono::seconds dialTimeLimit{10};

struct DialResult {
    std::optional<boost::asio::ip::tcp::socket> socket;  // set on success
    std::string error;                                   // the failure's message otherwise
    Counter failure = Counter::dialOther;                // and the kind it counts under
};

// Connects to host:port, resolving the host unless it is an IPv4 literal.
// The socket belongs to the calling coroutine's executor. Addresses that
// reach `own` are never tried; when they are all there is, the dial fails
// with ownListenerRefusal's text.
boost::asio::awaitable<DialResult> dialTcp(std::string host, std::uint16_t port,
                                           std::chrono::steady_clock::duration limit, OwnListener own = {});

// The connection half of dialTcp, on addresses already resolved (in the
// resolver's order); `address` is the dial address for messages.
boost::asio::awaitable<DialResult> dialEndpoints(std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::string address);

// The pieces of the policy, without I/O.

// The primary list is the first address and every other of its family, the
// fallback list the addresses of the other family; resolver order is kept.
struct AddressLists {
    std::vector<boost::asio::ip::tcp::endpoint> primary;
    std::vector<boost::asio::ip::tcp::endpoint> fallback;
};
AddressLists splitByFamily(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// How long one attempt may take: the time left shared among the addresses
// still to try (this one included), at least 2 s, never past the deadline.
std::chrono::steady_clock::duration attemptTimeLimit(std::chrono::steady_clock::duration left,
                                                     std::size_t addressesLeft);

// When the fallback list starts, unless the primary list has failed sooner.
inline constexpr std::chrono::milliseconds fallbackDelay{300};

// The kind of a connection attempt that failed with `ec`.
Counter connectFailure(const boost::system::error_code& ec);

// The failure of a dial of `address` whose lookup of `host` gave no address.
DialResult lookupFailure(const LookupResult& lookup, const std::string& host, const std::string& address);

} // namespace skarnveld
