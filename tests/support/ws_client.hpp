#pragma once
// The browser's side of a bridge over the networking library, for the soak
// scenarios and the load client: connect to the program on 127.0.0.1,
// upgrade at /to/127.0.0.1:<destination>, send masked binary messages,
// read the program's frames as they come. Every wait may have a deadline;
// past it the operation is cancelled and ends with `timed_out`.

#include "support/frame_reader.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace skarnveld::testing {

using WsClock = std::chrono::steady_clock;
inline constexpr WsClock::time_point noDeadline = WsClock::time_point::max();

// Reads what `socket` (non-blocking) has into `buffer`, waiting until there
// is something; `timed_out` when nothing came by `deadline`.
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
    boost::asio::ip::tcp::socket& socket, std::span<std::uint8_t> buffer, WsClock::time_point deadline = noDeadline);

class WsClient {
public:
    using error_code = boost::system::error_code;
    explicit WsClient(const boost::asio::any_io_executor& executor) : socket(executor) {}
    explicit WsClient(boost::asio::io_context& io) : socket(io) {}

    // Connects to the program's `port`, then, given `destPort`, upgrades at
    // the bridge to it (without: a plain TCP connection, the load client's
    // baseline). Empty on success, else what went wrong. Leaves the socket
    // non-blocking.
    boost::asio::awaitable<std::string> open(int port, std::optional<int> destPort,
                                             WsClock::time_point deadline = noDeadline);
    // The pattern bytes [offset, offset + size) of the stream `seed` as one
    // binary message; `size` at most StreamPattern::spare.
    boost::asio::awaitable<error_code> sendPattern(std::uint64_t offset, std::uint64_t seed, std::size_t size,
                                                   WsClock::time_point deadline = noDeadline);
    // The same bytes, of any size, as one frame: `first` a binary frame,
    // else a continuation; `last` with FIN. A message of several such frames
    // is a fragmented one.
    boost::asio::awaitable<error_code> sendPatternFrame(std::uint64_t offset, std::uint64_t seed, std::uint64_t size,
                                                        bool first, bool last,
                                                        WsClock::time_point deadline = noDeadline);
    // `bytes` as one binary message.
    boost::asio::awaitable<error_code> sendBytes(std::string_view bytes, WsClock::time_point deadline = noDeadline);
    // Bytes as they are (whole frames made by the caller).
    boost::asio::awaitable<error_code> sendRaw(std::string_view frames, WsClock::time_point deadline = noDeadline);
    // Reads payload until `expected.size()` bytes have come, comparing them
    // with `expected`; false on anything else (a close, the end, other
    // bytes, the deadline).
    boost::asio::awaitable<bool> receiveExactly(std::string_view expected, WsClock::time_point deadline = noDeadline);

    // Feeds the bytes that came with the upgrade reply, once, before the
    // first read.
    template <typename OnPayload>
    FrameReader::Status feedEarly(OnPayload&& onPayload) {
        if (early.empty()) return FrameReader::Status::more;
        std::string bytes = std::move(early);
        early.clear();
        return frames.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), onPayload);
    }

    boost::asio::ip::tcp::socket socket;
    FrameReader frames;
    std::string early;  // bytes that came with the upgrade reply, for `frames`
};

} // namespace skarnveld::testing
