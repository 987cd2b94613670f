/*
 * Checks writeAll over a real TCP connection: two pieces must arrive back to back, and a peer that
 * has gone must show as an error code. Pair holds the loop and both sockets, and startWrite
 * launches the write as a coroutine on that loop. Nothing moves until the test runs the loop, so
 * each test turns it in steps of at most a millisecond and watches the shared result.
 */
#include "net/write_all.hpp"

#include "support/test_bytes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using testing::patternBytes;
using namespace std::chrono_literals;

// A connected pair on loopback; `writer` is the end under test.
struct Pair {
    // The receive buffer is set before connecting because TCP settles its window scaling in the
    // handshake. With 0 both ends keep the system's sizes.
    explicit Pair(int sendBuffer = 0) {
        tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        reader.open(tcp::v4());
        if (sendBuffer) reader.set_option(tcp::socket::receive_buffer_size(sendBuffer));
        reader.connect(acceptor.local_endpoint());
        writer = acceptor.accept();
        if (sendBuffer) writer.set_option(tcp::socket::send_buffer_size(sendBuffer));
    }
    // Declared before the sockets, which are built on it and must be destroyed before it.
    asio::io_context context;
    tcp::socket reader{context};
    tcp::socket writer{context};
};

// Starts writeAll; the result is set when it completes.
std::shared_ptr<std::optional<boost::system::error_code>> startWrite(Pair& pair, const std::string& first,
                                                                      const std::string& second) {
    // The outer optional is empty while the write runs; once set, it holds an error code that is
    // zero on success. So `!*result` asks whether the write is unfinished, not whether it failed.
    auto result = std::make_shared<std::optional<boost::system::error_code>>();
    asio::co_spawn(
        pair.context,
        [&pair, &first, &second, result]() -> asio::awaitable<void> {
            // The pair and both strings are held by reference, so the caller must keep them alive
            // until the result is set.
            auto ec = co_await writeAll(pair.writer, asio::buffer(first), asio::buffer(second));
            *result = ec;
        },
        [](std::exception_ptr e) {
            // The exception leaves through the call that runs the loop and so reaches the test.
            if (e) std::rethrow_exception(e);
        });
    return result;
}

TEST(WriteAll, BothPiecesArriveInOrderWhetherTheSocketTakesThemAtOnceOrNot) {
    struct Case {
        const char* name;
        std::size_t firstSize, secondSize;
        int buffers;  // small kernel buffers make the large case wait for the reader
    };
    // The last case sends 3,215,728 bytes through 8 KB buffers, so the write has to wait for the
    // reader many times.
    const Case cases[] = {
        {"small, taken at once", 10, 200, 0},
        {"first piece empty", 0, 1000, 0},
        {"second piece empty", 1000, 0, 0},
        {"larger than the socket takes at once", 70000, 3 * 1024 * 1024, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(c.buffers);
        std::string first = patternBytes(c.firstSize, 1), second = patternBytes(c.secondSize, 2);
        auto result = startWrite(pair, first, second);
        std::string received;
        std::size_t want = first.size() + second.size();
        // The reader drains on this thread between turns of the writer's loop.
        pair.reader.non_blocking(true);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // The last bytes and the write's completion may show in either order, so both are awaited.
        // The deadline turns a stall into a failure instead of a hang.
        while ((received.size() < want || !*result) && std::chrono::steady_clock::now() < deadline) {
            pair.context.run_one_for(1ms);
            char chunk[65536];
            boost::system::error_code ec;
            std::size_t n = pair.reader.read_some(asio::buffer(chunk), ec);
            // With nothing to read, the non-blocking socket reports an error, and the loop simply
            // takes another turn.
            if (!ec) received.append(chunk, n);
        }
        ASSERT_TRUE(result->has_value()) << "the write did not complete";
        EXPECT_FALSE(result->value()) << result->value().message();
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of
        // data.
        EXPECT_TRUE(received == first + second) << "got " << received.size() << " of " << want << " bytes";
    }
}

TEST(WriteAll, AClosedPeerIsAnErrorNotASignal) {
    Pair pair;
    pair.reader.close();
    // The first writes may still be accepted; the reset shows on a later one.
    std::string bytes = patternBytes(100000, 3), nothing;
    boost::system::error_code last;
    // Ends at the first error, or after 50 writes if none comes, in which case the check below
    // fails.
    for (int i = 0; i < 50 && !last; ++i) {
        auto result = startWrite(pair, bytes, nothing);
        for (int turns = 0; turns < 1000 && !*result; ++turns) pair.context.run_one_for(1ms);
        ASSERT_TRUE(result->has_value());
        last = result->value();
    }
    // Which of the two appears depends on how the system reports the reset. A SIGPIPE left to its
    // default action would end the process before this line.
    EXPECT_TRUE(last == asio::error::broken_pipe || last == asio::error::connection_reset) << last.message();
}

} // namespace
} // namespace skarnveld
