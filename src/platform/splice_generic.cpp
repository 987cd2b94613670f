#include "platform/splice.hpp"

#include <boost/asio/error.hpp>

// Not available: this system has no call that moves bytes from socket to
// socket through the kernel, so no pipe is ever lent and callers copy.

namespace skarnveld {
namespace {
boost::system::error_code notAvailable() {
    return boost::asio::error::operation_not_supported;
}
} // namespace

PooledPipe PooledPipe::take(boost::system::error_code& ec) {
    ec = notAvailable();
    return {};
}

void PooledPipe::release() {}

PipePoolCounts pipePoolCounts() {
    return {};
}

void closeSparePipes() {}

std::size_t spliceFromSocket(boost::asio::ip::tcp::socket&, PooledPipe&, std::size_t, boost::system::error_code& ec) {
    ec = notAvailable();
    return 0;
}

std::size_t spliceToSocket(PooledPipe&, boost::asio::ip::tcp::socket&, std::size_t, boost::system::error_code& ec) {
    ec = notAvailable();
    return 0;
}

std::size_t sendSomeWithMore(boost::asio::ip::tcp::socket&, const void*, std::size_t, bool, boost::system::error_code& ec) {
    ec = notAvailable();
    return 0;
}

bool spliceUnsupported(const boost::system::error_code& ec) {
    return ec == boost::asio::error::operation_not_supported;
}

} // namespace skarnveld
