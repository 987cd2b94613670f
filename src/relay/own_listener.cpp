/*
 * Decides whether a dial would come back to this program's own listener, and words the refusal.
 * The two-argument check turns the machine's interface entries into addresses and passes them to
 * the three-argument one, which compares addresses in unmapped form. Both test the port first, so
 * a dial to another port costs no interface query.
 */
#include "relay/own_listener.hpp"

#include "platform/interfaces.hpp"

#include <algorithm>
#include <vector>

namespace skarnveld {
namespace asio = boost::asio;

namespace {

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

asio::ip::address addressOf(const InterfaceAddress& entry) {
    if (entry.family == InterfaceAddress::Family::ipv4)
        return asio::ip::address_v4({entry.bytes[0], entry.bytes[1], entry.bytes[2], entry.bytes[3]});
    return asio::ip::address_v6(entry.bytes);
}

} // namespace

bool reachesOwnListener(const asio::ip::tcp::endpoint& endpoint, const OwnListener& own,
                        std::span<const asio::ip::address> machineAddresses) {
    if (own.port == 0 || endpoint.port() != own.port) return false;
    auto address = unmapped(endpoint.address());
    if (address.is_loopback() || address.is_unspecified()) return true;
    if (own.listenAddress && unmapped(*own.listenAddress) == address) return true;
    return std::any_of(machineAddresses.begin(), machineAddresses.end(),
                       [&](const asio::ip::address& mine) { return unmapped(mine) == address; });
}

bool reachesOwnListener(const asio::ip::tcp::endpoint& endpoint, const OwnListener& own) {
    if (own.port == 0 || endpoint.port() != own.port) return false;
    std::vector<asio::ip::address> machine;
    // When the query yields nothing the list stays empty, and the loopback, unspecified and
    // listening-address tests still apply.
    if (auto interfaces = interfaceAddresses())
        for (const auto& entry : *interfaces) machine.push_back(addressOf(entry));
    return reachesOwnListener(endpoint, own, machine);
}

std::string ownListenerRefusal(const std::string& address) {
    return "dial tcp " + address + ": refused: that is this relay's own listening address";
}

} // namespace skarnveld
