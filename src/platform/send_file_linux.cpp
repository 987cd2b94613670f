#include "platform/send_file.hpp"
#include "platform/socket_tuning.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The most one sendfile call moves.
constexpr std::uint64_t maxChunk = 0x7ffff000;
// Past this size a slice is sent corked.
constexpr std::uint64_t corkAbove = 64 * 1024;

// With no-delay on, the file's data leaves in the chunks the kernel moves
// it in, each ending in a short segment; corked, only full segments leave
// until the cork comes off. Holds the cork for its own lifetime.
class Cork {
public:
    Cork(int socket, bool wanted) : socket_(socket), on_(wanted && set(1)) {}
    ~Cork() {
        if (on_) set(0);
    }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;

private:
    bool set(int value) const {
        return ::setsockopt(socket_, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
    }
    int socket_;
    bool on_;
};

} // namespace

asio::awaitable<boost::system::error_code> sendFileSlice(tcp::socket& socket, std::string_view prefix,
                                                         const OpenFile& file, std::uint64_t offset,
                                                         std::uint64_t length) {
    auto ec = makeNonBlocking(socket);
    if (ec) co_return ec;

    int out = socket.native_handle();
    Cork cork(out, length > corkAbove);
    off_t position = static_cast<off_t>(offset);
    std::uint64_t fileLeft = length;
    // Each round makes progress or waits until the socket has room again.
    while (!prefix.empty() || fileLeft > 0) {
        ssize_t n = 0;
        if (!prefix.empty()) {
            // MSG_MORE holds a short head back so that it leaves in one
            // segment with the file's first bytes.
            n = ::send(out, prefix.data(), prefix.size(), MSG_NOSIGNAL | (fileLeft > 0 ? MSG_MORE : 0));
            if (n > 0) prefix.remove_prefix(static_cast<std::size_t>(n));
        } else {
            n = ::sendfile(out, file.native(), &position, static_cast<std::size_t>(std::min(fileLeft, maxChunk)));
            if (n > 0) {
                fileLeft -= static_cast<std::uint64_t>(n);
                // A reader that always keeps up would otherwise have the
                // whole file sent before anything else on this thread runs.
                if (fileLeft > 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                continue;
            }
        }
        if (n > 0) continue;
        // Nothing moved: the file ends before the slice does (it shrank
        // after the reply was framed).
        if (n == 0) co_return asio::error::eof;
        int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            co_return boost::system::error_code(error, boost::system::system_category());
        auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (waitError) co_return waitError;
    }
    co_return boost::system::error_code{};
}

} // namespace skarnveld
