#include "listener/open_listener.hpp"

#include "listener/listen_free.hpp"
#include "platform/socket_tuning.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

bool v6OnlyOf(const tcp::acceptor& listener) {
    asio::ip::v6_only option;
    listener.get_option(option);
    return option.value();
}

// A worker's listener sits on the port of the program's listener, with its
// IPv6-only setting, and takes connections; where the system shares no port
// there is none.
TEST(ListenerBeside, TakesThePortAndOptionsOfTheFirst) {
    asio::io_context context;
    struct Case {
        const char* address;
        std::optional<bool> v6Only;  // set on the first listener; unset: as listenTcp makes it
    } cases[] = {{"127.0.0.1", std::nullopt}, {"::", false}, {"::", true}};
    for (const auto& c : cases) {
        tcp::acceptor first(context);
        ListenerOptions options{c.v6Only, listenerReusesAddress(), listenerPerWorker()};
        auto ec = openListener(first, tcp::endpoint(asio::ip::make_address(c.address), 0), options);
        if (ec && c.v6Only) continue;  // no IPv6 here
        ASSERT_FALSE(ec) << c.address << ": " << ec.message();

        auto beside = listenerBeside(context, first);
        ASSERT_EQ(beside.has_value(), listenerPerWorker()) << c.address;
        if (!beside) continue;
        EXPECT_EQ(beside->local_endpoint(), first.local_endpoint()) << c.address;
        if (c.v6Only) {
            EXPECT_EQ(v6OnlyOf(*beside), *c.v6Only) << c.address;
        }
        first.close();
        tcp::socket client(context);
        client.connect(tcp::endpoint(asio::ip::make_address(c.v6Only ? "::1" : "127.0.0.1"),
                                     beside->local_endpoint().port()),
                       ec);
        EXPECT_FALSE(ec) << c.address << ": " << ec.message();
    }
}

// A listener that does not share its port (another program's, or one made
// without sharing) leaves none beside it; nor does one that is not open.
TEST(ListenerBeside, NoneBesideAListenerThatSharesNothing) {
    asio::io_context context;
    tcp::acceptor alone(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(listenerBeside(context, alone));
    tcp::acceptor closed(context);
    EXPECT_FALSE(listenerBeside(context, closed));
}

} // namespace
} // namespace skarnveld
