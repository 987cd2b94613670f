#include "support/ws_client.hpp"

#include "net/as_tuple.hpp"
#include "net/deadline.hpp"
#include "support/stream_pattern.hpp"
#include "support/ws_frames.hpp"

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <vector>

namespace skarnveld::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// `operation` (started with asio::deferred) until `deadline`; without one
// it costs no timer.
template <typename... Values, typename Operation>
asio::awaitable<std::tuple<error_code, Values...>> untilDeadline(Operation operation, WsClock::time_point deadline) {
    // asTuple hands the error back as a value, so callers test it instead of catching an
    // exception.
    if (deadline == noDeadline) co_return co_await std::move(operation)(asTuple);
    co_return co_await withDeadline<Values...>(std::move(operation), deadline);
}

// One buffer for every receiveExactly: its bytes are checked before the next wait.
std::span<std::uint8_t> receiveBuffer() {
    // Static, so all clients share this memory: receiveExactly must not run on two threads at
    // once, nor use the bytes after a further wait.
    static std::vector<std::uint8_t> buffer(StreamPattern::spare);
    return buffer;
}

} // namespace

asio::awaitable<std::tuple<error_code, std::size_t>> readSome(tcp::socket& socket, std::span<std::uint8_t> buffer,
                                                             WsClock::time_point deadline) {
    for (;;) {
        error_code ec;
        // Reading comes before waiting, so bytes already there cost no wait. The buffer is filled
        // only here, after any wait, which is what lets receiveExactly share one buffer between
        // coroutines.
        std::size_t n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        if (ec != asio::error::would_block) co_return std::tuple{ec, n};
        auto [waitError] = co_await untilDeadline(socket.async_wait(tcp::socket::wait_read, asio::deferred), deadline);
        if (waitError) co_return std::tuple{waitError, std::size_t{0}};
    }
}

asio::awaitable<std::string> WsClient::open(int port, std::optional<int> destPort, WsClock::time_point deadline) {
    tcp::endpoint program(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    auto [connectError] = co_await untilDeadline(socket.async_connect(program, asio::deferred), deadline);
    if (connectError) co_return "connect: " + connectError.message();
    error_code ignored;
    // Small frames go out at once instead of being held back to be joined with later ones.
    socket.set_option(tcp::no_delay(true), ignored);
    if (destPort) {
        std::string request = upgradeRequest(bridgePath(*destPort));
        auto [writeError, written] =
            co_await untilDeadline<std::size_t>(asio::async_write(socket, asio::buffer(request), asio::deferred), deadline);
        if (writeError) co_return "upgrade request: " + writeError.message();
        std::string reply;
        // The read may run past the blank line, and headSize counts only up to its end. If 140
        // bytes came and headSize is 129, the last 11 are frame bytes and go to `early`.
        auto [readError, headSize] = co_await untilDeadline<std::size_t>(
            asio::async_read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n", asio::deferred), deadline);
        if (readError) co_return "upgrade reply: " + readError.message();
        if (auto refusal = upgradeRefusal(std::string_view(reply).substr(0, headSize)))
            co_return "upgrade refused: " + *refusal;
        early = reply.substr(headSize);
    }
    // Without this, read_some in readSome would block the whole thread, and no deadline could end
    // it.
    socket.non_blocking(true, ignored);
    co_return std::string{};
}

asio::awaitable<error_code> WsClient::sendPattern(std::uint64_t offset, std::uint64_t seed, std::size_t size,
                                                  WsClock::time_point deadline) {
    std::uint8_t head[14];
    const std::uint8_t* payload = streamPattern().at(offset, seed, true);
    // The payload is already masked, so the head has to carry the key turned to the payload's
    // place in the masked copy; any other turn would unmask to wrong bytes.
    std::size_t headSize = clientFrameHead(size, head, streamPattern().keyShiftOf(payload));
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head, headSize), asio::buffer(payload, size)};
    auto [ec, n] = co_await untilDeadline<std::size_t>(asio::async_write(socket, buffers, asio::deferred), deadline);
    co_return ec;
}

asio::awaitable<error_code> WsClient::sendPatternFrame(std::uint64_t offset, std::uint64_t seed, std::uint64_t size,
                                                       bool first, bool last, WsClock::time_point deadline) {
    const auto& pattern = streamPattern();
    std::uint8_t head[14];
    std::size_t keyShift = pattern.keyShiftOf(pattern.at(offset, seed, true));
    std::size_t headSize = clientFrameHead(size, head, keyShift, first ? 2 : 0, last);
    std::vector<asio::const_buffer> buffers{asio::buffer(head, headSize)};
    pattern.forEachRun(offset, seed, size, true,
                       [&](const std::uint8_t* run, std::size_t n) { buffers.push_back(asio::buffer(run, n)); });
    auto [ec, n] = co_await untilDeadline<std::size_t>(asio::async_write(socket, buffers, asio::deferred), deadline);
    co_return ec;
}

asio::awaitable<error_code> WsClient::sendBytes(std::string_view bytes, WsClock::time_point deadline) {
    std::string frame = clientFrame(2, bytes);
    co_return co_await sendRaw(frame, deadline);
}

asio::awaitable<error_code> WsClient::sendRaw(std::string_view frames, WsClock::time_point deadline) {
    auto [ec, n] = co_await untilDeadline<std::size_t>(
        asio::async_write(socket, asio::buffer(frames.data(), frames.size()), asio::deferred), deadline);
    co_return ec;
}

asio::awaitable<bool> WsClient::receiveExactly(std::string_view expected, WsClock::time_point deadline) {
    std::size_t got = 0;
    auto check = [&](const std::uint8_t* data, std::size_t n) {
        // The size test comes first so that memcmp stays within `expected`: with 10 bytes expected
        // and 6 got, a piece of 5 fails here. Payload may be split at any point, as `got` marks
        // where the next piece belongs.
        if (got + n > expected.size() || std::memcmp(data, expected.data() + got, n) != 0) return false;
        got += n;
        return true;
    };
    if (feedEarly(check) != FrameReader::Status::more) co_return false;
    // Each read brings at least one byte.
    for (std::size_t i = 0; i <= expected.size() && got < expected.size(); ++i) {
        auto buffer = receiveBuffer();
        auto [ec, n] = co_await readSome(socket, buffer, deadline);
        if (ec || n == 0) co_return false;
        if (frames.feed(buffer.data(), n, check) != FrameReader::Status::more) co_return false;
    }
    co_return got == expected.size();
}

} // namespace skarnveld::testing
