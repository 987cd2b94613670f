#include "listener/listen_free.hpp"

#include "listener/open_listener.hpp"
#include "net/host_port.hpp"
#include "platform/socket_tuning.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::optional<unsigned short> parseListenPort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
}

bool isWildcard(std::string_view host, const asio::ip::address& parsed) {
    return host.empty() || parsed.is_unspecified();
}

// Opens, binds and listens; `dualStack` clears IPV6_V6ONLY so one IPv6
// socket also takes IPv4 connections as mapped addresses. Where each worker
// will accept on a listener of its own, the port is shared (with this user's
// sockets that share it too), so a socket that does not share it first
// checks that the port is free: a second skarnveld on the same port must
// still find it busy, not quietly take half of the first one's players.
boost::system::error_code listenOwningPort(tcp::acceptor& acceptor, tcp::endpoint endpoint, bool dualStack) {
    ListenerOptions options;
    if (dualStack) options.v6Only = false;
    options.reuseAddress = listenerReusesAddress();
    if (listenerPerWorker()) {
        boost::system::error_code ec;
        tcp::acceptor probe(acceptor.get_executor());
        ec = openAndBind(probe, endpoint, options);
        if (ec) return ec;
        endpoint.port(probe.local_endpoint(ec).port());  // the system's choice for port 0
        if (ec) return ec;
        probe.close(ec);
        options.sharePort = true;
    }
    return openListener(acceptor, endpoint, options);
}

bool ipv6Unavailable(const boost::system::error_code& ec) {
    return ec == asio::error::address_family_not_supported ||
           ec == boost::system::errc::address_family_not_supported ||
           ec == boost::system::errc::address_not_available;
}

} // namespace

ListenAttempt listenTcp(asio::io_context& context, std::string_view address) {
    auto fail = [&](std::string_view cause) {
        return ListenAttempt{std::nullopt, "listen tcp " + std::string(address) + ": " + std::string(cause)};
    };
    auto split = splitHostPort(address);
    if (!split.value) return fail(split.error);
    auto port = parseListenPort(split.value->port);
    if (!port) return fail("invalid port " + split.value->port);
    const std::string& host = split.value->host;

    boost::system::error_code ec;
    asio::ip::address ip;
    if (!host.empty()) {
        ip = asio::ip::make_address(host, ec);
        if (ec) {
            // A host name: bind to the first IPv4 address of the answer, or
            // to its first address when there is none.
            tcp::resolver resolver(context);
            auto results = resolver.resolve(host, "", ec);
            if (ec) return fail("lookup " + host + ": " + ec.message());
            std::optional<asio::ip::address> first, firstV4;
            for (const auto& entry : results) {
                auto a = entry.endpoint().address();
                if (!first) first = a;
                if (!firstV4 && a.is_v4()) firstV4 = a;
            }
            if (!first) return fail("lookup " + host + ": no address");
            ip = firstV4 ? *firstV4 : *first;
        }
    }

    tcp::acceptor acceptor(context);
    if (isWildcard(host, ip)) {
        // Every local address, IPv4 and IPv6 alike, on one socket where the
        // system allows it; IPv4 alone (or IPv6 alone for "::") otherwise.
        ec = listenOwningPort(acceptor, tcp::endpoint(asio::ip::address_v6::any(), *port), true);
        if (ec && ipv6Unavailable(ec) && host.find(':') == std::string::npos) {
            acceptor = tcp::acceptor(context);
            ec = listenOwningPort(acceptor, tcp::endpoint(asio::ip::address_v4::any(), *port), false);
        }
    } else {
        ec = listenOwningPort(acceptor, tcp::endpoint(ip, *port), false);
    }
    if (ec) return fail(ec.message());
    return {std::move(acceptor), {}};
}

ListenResult listenFree(asio::io_context& context, std::string_view host, std::int32_t preferredPort) {
    auto first = listenTcp(context, joinHostPort(host, std::to_string(preferredPort)));
    if (first.listener) {
        int port = preferredPort;
        if (preferredPort == 0) {
            boost::system::error_code ec;
            auto local = first.listener->local_endpoint(ec);
            if (!ec) port = local.port();
        }
        return {std::move(first.listener), port, false, {}};
    }
    auto second = listenTcp(context, joinHostPort(host, "0"));
    if (!second.listener) return {std::nullopt, 0, false, std::move(second.error)};
    boost::system::error_code ec;
    auto local = second.listener->local_endpoint(ec);
    return {std::move(second.listener), ec ? 0 : local.port(), true, {}};
}

} // namespace skarnveld
