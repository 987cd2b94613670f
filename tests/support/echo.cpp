#include "support/echo.hpp"

#include "net/as_tuple.hpp"

#include <boost/asio/write.hpp>
#include <memory>

namespace skarnveld::testing {
namespace asio = boost::asio;

asio::awaitable<void> copyUntilDone(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, std::size_t bufferSize) {
    // Left uninitialised: a large buffer costs only the pages that bytes reach.
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    for (;;) {
        auto [readError, n] = co_await from.async_read_some(asio::buffer(buffer.get(), bufferSize), asTuple);
        if (n > 0) {
            auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer.get(), n), asTuple);
            if (writeError) break;
        }
        if (readError) break;
    }
}

asio::awaitable<void> echoUntilEnd(asio::ip::tcp::socket socket, std::size_t bufferSize) {
    co_await copyUntilDone(socket, socket, bufferSize);
    boost::system::error_code ignored;
    socket.close(ignored);
}

} // namespace skarnveld::testing
