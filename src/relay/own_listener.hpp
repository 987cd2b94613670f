#pragma once
// This program's own listening address, which no bridge may dial: a page
// could otherwise send each new handshake through the bridge it just made,
// and every hop would relay the bytes of all the hops before it again.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace skarnveld {

struct OwnListener {
    std::uint16_t port = 0;  // 0: no listener to keep out (tests that dial by hand)
    std::optional<boost::asio::ip::address> listenAddress;  // nothing: not an address literal
};

// Whether a connection to `endpoint` reaches the listener: its port on a
// loopback or unspecified address (both mean this machine), on the listening
// address, or on one of `machineAddresses`. IPv4 addresses written as IPv6
// count as IPv4.
bool reachesOwnListener(const boost::asio::ip::tcp::endpoint& endpoint, const OwnListener& own,
                        std::span<const boost::asio::ip::address> machineAddresses);

// The same against the machine's interface addresses, read now (only when
// the port is the listener's).
bool reachesOwnListener(const boost::asio::ip::tcp::endpoint& endpoint, const OwnListener& own);

// The failure text for a dial of `address` that would reach the listener.
std::string ownListenerRefusal(const std::string& address);

} // namespace skarnveld
