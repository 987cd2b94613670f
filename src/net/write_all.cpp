#include "net/write_all.hpp"

#include "net/as_tuple.hpp"
#include "net/deadline.hpp"
#include "platform/socket_tuning.hpp"

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>

namespace skarnveld {
namespace asio = boost::asio;

namespace {
void consume(std::array<asio::const_buffer, 2>& pieces, std::size_t written) {
    for (auto& piece : pieces) {
        std::size_t done = std::min(written, piece.size());
        piece += done;
        written -= done;
    }
}
} // namespace

asio::awaitable<boost::system::error_code> writeAll(asio::ip::tcp::socket& socket, asio::const_buffer first,
                                                    asio::const_buffer second, const GiveUpOnStall* giveUp) {
    std::array<asio::const_buffer, 2> pieces{first, second};
    // The try must not block: a socket that would block says so instead.
    auto ec = makeNonBlocking(socket);
    if (ec) co_return ec;
    std::size_t written = socket.write_some(pieces, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    consume(pieces, written);
    if (pieces[0].size() + pieces[1].size() == 0) co_return boost::system::error_code{};
    if (!giveUp) {
        auto [writeError, rest] = co_await asio::async_write(socket, pieces, asTuple);
        co_return writeError;
    }
    for (;;) {
        // A write cut off by its deadline reports what it wrote before: the
        // next one goes on from there. A time-out of the system's own (it
        // gave up on the peer) ends the write, as any other failure does.
        bool checkDue = false;
        auto [writeError, n] = co_await withDeadline<std::size_t>(
            asio::async_write(socket, pieces, asio::deferred), std::chrono::steady_clock::now() + stallCheckInterval,
            &checkDue);
        consume(pieces, n);
        if (!checkDue) co_return writeError;
        if (pieces[0].size() + pieces[1].size() == 0) co_return boost::system::error_code{};
        if ((*giveUp)()) co_return writeError;
    }
}

} // namespace skarnveld
