#pragma once
// Sending part of a file down a socket without holding it in memory.

#include "platform/file.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string_view>

namespace skarnveld {

// Sends `prefix` (the bytes that go before the slice, such as a reply head),
// then `length` bytes of `file` from `offset`. A file that ends before the
// slice does is an error (end of file): the peer was promised those bytes,
// so the connection cannot go on. On Linux, sendfile cannot be told not to
// raise SIGPIPE: the start-up sequence sets it to be ignored.
boost::asio::awaitable<boost::system::error_code> sendFileSlice(boost::asio::ip::tcp::socket& socket,
                                                                std::string_view prefix, const OpenFile& file,
                                                                std::uint64_t offset, std::uint64_t length);

} // namespace skarnveld
