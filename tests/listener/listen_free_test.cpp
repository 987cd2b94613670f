#include "listener/listen_free.hpp"

#include "net/tune_connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

// No accept is needed on the other side: the kernel completes the handshake for a listening socket
// and queues the connection. The port must lie within 0 to 65535, because the cast would wrap
// anything else.
bool canConnect(asio::io_context& context, const char* address, int port) {
    tcp::socket socket(context);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port)), ec);
    return !ec;
}

// Opening fails where there are no IPv6 sockets at all, and binding fails where ::1 is not
// configured, so both steps are tried. Port 0 keeps the probe from colliding with a port in use.
bool hasIPv6Loopback(asio::io_context& context) {
    tcp::acceptor probe(context);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    return !ec;
}

TEST(ListenFree, PreferredPortFreeIsReportedUnchanged) {
    asio::io_context context;
    // Find a free port, release it, then ask for it.
    int port;
    {
        // The inner scope closes the probe before listenFree runs; while it was open the port
        // would count as busy.
        tcp::acceptor probe(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    auto result = listenFree(context, "127.0.0.1", port);
    ASSERT_TRUE(result.listener) << result.error;
    EXPECT_EQ(result.port, port);
    EXPECT_FALSE(result.fellBack);
}

TEST(ListenFree, PortZeroReportsThePortActuallyBound) {
    asio::io_context context;
    auto result = listenFree(context, "127.0.0.1", 0);
    ASSERT_TRUE(result.listener) << result.error;
    // Port 0 asks for any port, so getting a different number is no fallback.
    EXPECT_FALSE(result.fellBack);
    EXPECT_NE(result.port, 0);
    EXPECT_EQ(result.port, result.listener->local_endpoint().port());
}

// A second skarnveld on the same port must fall back to another one, even
// though the first one's listener lets its workers share that port.
TEST(ListenFree, APortHeldByAnotherListenerOfOursIsBusy) {
    asio::io_context context;
    auto first = listenFree(context, "127.0.0.1", 0);
    ASSERT_TRUE(first.listener) << first.error;
    // `first` is still in scope here, and its open listener is what makes the port busy.
    auto second = listenFree(context, "127.0.0.1", first.port);
    ASSERT_TRUE(second.listener) << second.error;
    EXPECT_TRUE(second.fellBack);
    EXPECT_NE(second.port, first.port);
}

// The accepted side of a connection carries no-delay and keep-alive, 15 s
// idle, then three probes 15 s apart, whether it took them over from the listener or set them itself.
TEST(ListenTcp, AcceptedConnectionsAreTuned) {
    asio::io_context context;
    auto attempt = listenTcp(context, "127.0.0.1:0");
    ASSERT_TRUE(attempt.listener) << attempt.error;
    tcp::socket client(context);
    client.connect(attempt.listener->local_endpoint());
    tcp::socket accepted(context);
    attempt.listener->accept(accepted);
    tuneAcceptedConnection(accepted);
    tcp::no_delay noDelay;
    accepted.get_option(noDelay);
    EXPECT_TRUE(noDelay.value());
    asio::socket_base::keep_alive keepAlive;
    accepted.get_option(keepAlive);
    EXPECT_TRUE(keepAlive.value());
#if defined(__linux__)
    auto option = [&](int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(::getsockopt(accepted.native_handle(), IPPROTO_TCP, name, &value, &size), 0);
        return value;
    };
    EXPECT_EQ(option(TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(TCP_KEEPINTVL), 15);
    EXPECT_EQ(option(TCP_KEEPCNT), 3);
#endif
}

TEST(ListenFree, UnusablePreferredPortsFallBackToAFreeOne) {
    asio::io_context context;
    // Stays open through the whole loop, so that `taken` is busy when it is tried.
    tcp::acceptor holder(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int taken = holder.local_endpoint().port();
    // Cut to 16 bits, 65536 would become 0, -1 would become 65535 and 70000 would become 4464.
    // Each could then bind without a word, which the fellBack check would catch.
    for (int preferred : {taken, 65536, -1, 70000}) {
        auto result = listenFree(context, "127.0.0.1", preferred);
        ASSERT_TRUE(result.listener) << preferred << ": " << result.error;
        EXPECT_TRUE(result.fellBack) << preferred;
        EXPECT_NE(result.port, preferred);
        EXPECT_EQ(result.port, result.listener->local_endpoint().port());
    }
}

// The second attempt asks for port 0, which is why the expected errors end in ":0" and not in
// 11496. A bracketed host gains a second pair of brackets when it is joined with the port.
TEST(ListenFree, BothAttemptsFailingReportsTheSecondError) {
    asio::io_context context;
    struct Case {
        const char* host;
        const char* errorStart;
    } cases[] = {
        {"192.0.2.1", "listen tcp 192.0.2.1:0: "},  // an address this machine does not own
        {"[::1]", "listen tcp [[::1]]:0: "},        // already bracketed: no address at all
    };
    for (const auto& c : cases) {
        auto result = listenFree(context, c.host, 11496);
        EXPECT_FALSE(result.listener) << c.host;
        EXPECT_EQ(result.port, 0);
        // rfind from position 0 can match only at the start. The rest of the message is left open,
        // since the system's wording varies.
        EXPECT_EQ(result.error.rfind(c.errorStart, 0), 0u) << result.error;
    }
}

TEST(ListenFree, WildcardAcceptsIPv4AndIPv6OnOneSocket) {
    asio::io_context context;
    for (const char* host : {"0.0.0.0", "", "::"}) {
        auto result = listenFree(context, host, 0);
        ASSERT_TRUE(result.listener) << host << ": " << result.error;
        EXPECT_TRUE(canConnect(context, "127.0.0.1", result.port)) << host;
        if (hasIPv6Loopback(context)) {
            EXPECT_TRUE(canConnect(context, "::1", result.port)) << host;
        }
    }
}

TEST(ListenFree, SpecificAddressAndLocalhostBindThatAddressOnly) {
    asio::io_context context;
    auto result = listenFree(context, "localhost", 0);
    ASSERT_TRUE(result.listener) << result.error;
    EXPECT_EQ(result.listener->local_endpoint().address().to_string(), "127.0.0.1");
    if (hasIPv6Loopback(context)) {
        auto v6 = listenFree(context, "::1", 0);
        ASSERT_TRUE(v6.listener) << v6.error;
        EXPECT_TRUE(canConnect(context, "::1", v6.port));
        // A listener on ::1 must not take IPv4 connections as the wildcard does.
        EXPECT_FALSE(canConnect(context, "127.0.0.1", v6.port));
    }
}

} // namespace
} // namespace skarnveld
