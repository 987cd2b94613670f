/*
 * Sends the prefix, then the file slice, through one reused buffer of at most 256 KiB. The
 * coroutine holds only a view of the prefix and references to the socket and file, so the caller
 * keeps all three alive until it finishes.
 */
#include "platform/send_file.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace skarnveld {
namespace asio = boost::asio;
using asio::ip::tcp;

// Without a kernel call that copies from file to socket: read a bounded
// chunk, write it, repeat.
asio::awaitable<boost::system::error_code> sendFileSlice(tcp::socket& socket, std::string_view prefix,
                                                         const OpenFile& file, std::uint64_t offset,
                                                         std::uint64_t length) {
    if (!prefix.empty()) {
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
    }
    // Sized to the slice when that is smaller; a length of 0 gives an empty buffer and the loop
    // never runs.
    std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(length, 256 * 1024)));
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk.size()));
        std::error_code readError;
        std::size_t got = file.readAt(offset, chunk.data(), want, readError);
        if (readError) co_return boost::system::error_code(readError);
        if (got == 0) co_return asio::error::eof;  // the file shrank after the reply was framed
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(chunk.data(), got), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        // Advances by what was read, which may be less than asked. A 600 KiB slice read in full
        // goes out as 256, 256 and 88 KiB.
        offset += got;
        length -= got;
    }
    co_return boost::system::error_code{};
}

} // namespace skarnveld
