#include "listener/open_listener.hpp"

#include "net/tune_connection.hpp"
#include "platform/socket_tuning.hpp"

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;

boost::system::error_code openAndBind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                      const ListenerOptions& options) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    if (options.v6Only) {
        acceptor.set_option(asio::ip::v6_only(*options.v6Only), ec);
        if (ec) return ec;
    }
    if (options.reuseAddress) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) return ec;
    }
    if (options.sharePort) {
        ec = sharePortWithWorkers(acceptor);
        if (ec) return ec;
    }
    acceptor.bind(endpoint, ec);
    return ec;
}

boost::system::error_code openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                       const ListenerOptions& options) {
    auto ec = openAndBind(acceptor, endpoint, options);
    if (ec) return ec;
    tuneListener(acceptor);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

std::optional<tcp::acceptor> listenerBeside(asio::io_context& context, const tcp::acceptor& first) {
    boost::system::error_code ec;
    auto endpoint = first.local_endpoint(ec);
    if (ec) return std::nullopt;
    ListenerOptions options;
    options.sharePort = true;
    if (endpoint.address().is_v6()) {
        asio::ip::v6_only v6Only;
        first.get_option(v6Only, ec);
        if (ec) return std::nullopt;
        options.v6Only = v6Only.value();
    }
    asio::socket_base::reuse_address reuse;
    first.get_option(reuse, ec);
    if (ec) return std::nullopt;
    options.reuseAddress = reuse.value();
    tcp::acceptor listener(context);
    if (openListener(listener, endpoint, options)) return std::nullopt;
    return listener;
}

} // namespace skarnveld
