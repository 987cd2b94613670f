#include "http/socket_state_stock.hpp"

#include "memory/open_connections.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <vector>

namespace skarnveld {
namespace asio = boost::asio;

namespace {
// States are stocked this many beyond what a worker uses at a time.
constexpr std::size_t statesAhead = 64;
} // namespace

void SocketStateStock::connectionStarted(asio::io_context& stocker, const DescriptorReserve& reserve) {
#if defined(BOOST_ASIO_HAS_EPOLL)
    std::size_t inUse = 2 * openConnectionsHere();
    socketsInUse_.store(inUse, std::memory_order_relaxed);
    if (inUse + 2 <= statesAsked_) return;
    statesAsked_ = inUse + statesAhead;
    asio::post(stocker, [this, total = statesAsked_, &reserve] { stock(total, reserve); });
#else
    (void)stocker;  // other event libraries keep no such states
    (void)reserve;
#endif
}

void SocketStateStock::stock(std::size_t total, const DescriptorReserve& reserve) {
    std::vector<asio::ip::tcp::socket> spares;
    // Near the limit the batch would take the newcomers' descriptors for a
    // moment: an accept or a dial then would fail.
    std::size_t room = reserve.roomBeforeReserve();
    for (std::size_t i = socketsInUse_.load(std::memory_order_relaxed); i < total && spares.size() < room; ++i) {
        asio::ip::tcp::socket spare(worker_);
        boost::system::error_code ec;
        spare.open(asio::ip::tcp::v4(), ec);
        if (ec) break;  // out of descriptors: the worker makes the rest itself
        spares.push_back(std::move(spare));
    }
}

} // namespace skarnveld
