/*
 * Checks which addresses are listed for a listening host. Most tests hand localIPv4sFrom a made-up
 * interface list, so their outcome does not depend on the machine; the last one asks the real
 * machine through localIPv4s. A wildcard host turns into the IPv4 addresses found, and anything
 * else comes back as it was given.
 */
#include "listener/local_ipv4s.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {

// Fills the first four of the sixteen bytes, leaves the others zero and keeps the default family.
InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool mask = true) {
    InterfaceAddress address;
    address.bytes = {a, b, c, d};
    address.hasNetmask = mask;
    return address;
}

InterfaceAddress v6(std::array<std::uint8_t, 16> bytes) {
    InterfaceAddress address;
    address.family = InterfaceAddress::Family::ipv6;
    address.bytes = bytes;
    address.hasNetmask = true;
    return address;
}

using List = std::vector<std::string>;

TEST(LocalIPv4s, WildcardListsInterfaceIPv4sSortedAsText) {
    std::vector<InterfaceAddress> machine = {
        v4(192, 168, 1, 20), v4(127, 0, 0, 1), v4(10, 0, 0, 5), v4(192, 168, 1, 9),
        v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),  // genuine IPv6: skipped
        v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 16, 0, 1}),  // mapped: kept
        v4(8, 8, 8, 8, false),  // a bare address, not a network: skipped
        v4(127, 0, 0, 1),       // shared by two interfaces: listed twice
    };
    List expected = {"10.0.0.5", "127.0.0.1", "127.0.0.1", "172.16.0.1", "192.168.1.20", "192.168.1.9"};
    for (const char* host : {"0.0.0.0", "::", ""}) EXPECT_EQ(localIPv4sFrom(host, machine), expected) << host;
}

TEST(LocalIPv4s, OtherHostsAndEmptyListsGiveTheHostItself) {
    std::vector<InterfaceAddress> machine = {v4(10, 0, 0, 5)};
    // "[::]" and "0:0::0" also spell the IPv6 wildcard, yet they are not expanded.
    for (const char* host : {"127.0.0.1", "localhost", "[::]", "0:0::0", "::1"})
        EXPECT_EQ(localIPv4sFrom(host, machine), List{host}) << host;
    // No list, an empty list and a list without IPv4 addresses all fall back to the host, even
    // when it is the empty string.
    EXPECT_EQ(localIPv4sFrom("0.0.0.0", std::nullopt), List{"0.0.0.0"});
    EXPECT_EQ(localIPv4sFrom("", std::vector<InterfaceAddress>{}), List{""});
    EXPECT_EQ(localIPv4sFrom("::", std::vector<InterfaceAddress>{v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}),
              List{"::"});
}

TEST(LocalIPv4s, ThisMachineListsLoopback) {
    auto list = localIPv4s("0.0.0.0");
    EXPECT_NE(std::find(list.begin(), list.end(), "127.0.0.1"), list.end());
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
}

} // namespace
} // namespace skarnveld
