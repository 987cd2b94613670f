/*
 * Checks which destinations count as leading back to the program's own listening port. Each row
 * puts one endpoint to reachesOwnListener together with a listener and a fixed list of addresses,
 * given in place of those of the host that runs the test.
 */
#include "relay/own_listener.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;

TEST(ReachesOwnListener, ThePortOnAnyAddressOfThisMachine) {
    const std::vector<asio::ip::address> machine = {make_address("192.0.2.7"), make_address("2001:db8::7")};
    const OwnListener wildcard{11496, make_address("0.0.0.0")};
    // This address is missing from the machine list, so its row can match only through the
    // listener's own address; with the wildcard listener the same destination does not match.
    const OwnListener specific{11496, make_address("198.51.100.4")};
    struct Case {
        const char* address;
        unsigned short port;
        // A reference also works for the row with OwnListener{}: brace initialisation keeps that
        // temporary alive as long as the array.
        const OwnListener& own;
        bool reaches;
    } cases[] = {
        {"127.0.0.1", 11496, wildcard, true},
        {"127.45.6.7", 11496, wildcard, true},  // all of 127/8 is loopback
        {"::1", 11496, wildcard, true},
        {"0.0.0.0", 11496, wildcard, true},  // connecting to it reaches this machine
        {"::ffff:127.0.0.1", 11496, wildcard, true},
        {"192.0.2.7", 11496, wildcard, true},
        {"::ffff:192.0.2.7", 11496, wildcard, true},
        {"2001:db8::7", 11496, wildcard, true},
        {"198.51.100.4", 11496, specific, true},
        {"198.51.100.4", 11496, wildcard, false},  // neither listened on nor the machine's
        {"203.0.113.9", 11496, wildcard, false},
        {"127.0.0.1", 11497, wildcard, false},
        {"192.0.2.7", 80, wildcard, false},
        {"127.0.0.1", 11496, OwnListener{}, false},  // no listener to keep out
    };
    for (const auto& c : cases) {
        tcp::endpoint endpoint(make_address(c.address), c.port);
        EXPECT_EQ(reachesOwnListener(endpoint, c.own, machine), c.reaches) << c.address << ":" << c.port;
    }
}

} // namespace
} // namespace skarnveld
