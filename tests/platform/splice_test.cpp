// The pipes a thread lends for splicing: what they hold, and the pool they
// come from and go back to.

#include "platform/splice.hpp"

#include "support/loopback_pair.hpp"
#include "support/system_splices.hpp"
#include "support/test_bytes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#ifdef __linux__
#include "support/descriptors.hpp"
#endif

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::systemSplices;

// Splices from `socket` into `pipe` until it holds `size` bytes or a bounded
// number of tries is used up.
void fill(asio::ip::tcp::socket& socket, PooledPipe& pipe, std::size_t size) {
    for (int i = 0; i < 1000 && pipe.held() < size; ++i) {
        boost::system::error_code ec;
        spliceFromSocket(socket, pipe, size - pipe.held(), ec);
        if (ec == asio::error::would_block) std::this_thread::sleep_for(1ms);
        else if (ec) break;
    }
}

// Each thread has a pool of its own: these run on a fresh thread.
template <typename Body>
void onFreshThread(Body body) {
    std::thread thread(body);
    thread.join();
}

TEST(PooledPipe, AWholeReadFitsAndComesOutUnchanged) {
    if (!systemSplices()) GTEST_SKIP() << "this system does not splice";
    onFreshThread([] {
        asio::io_context context;
        auto [sender, receiver] = testing::loopbackPair(context);
        auto [reader, writer] = testing::loopbackPair(context);
        receiver.native_non_blocking(true);
        reader.native_non_blocking(true);
        std::string bytes = testing::patternBytes(minPipeCapacity * 3, 1);
        std::thread sends([&] {
            boost::system::error_code ec;
            asio::write(sender, asio::buffer(bytes), ec);
        });
        // However the rounds end, the sends end too.
        struct JoinSends {
            std::thread& thread;
            asio::ip::tcp::socket& receiver;
            ~JoinSends() {
                boost::system::error_code ignored;
                receiver.close(ignored);
                thread.join();
            }
        } joinSends{sends, receiver};
        std::string out;
        for (int round = 0; round < 3; ++round) {
            boost::system::error_code ec;
            auto pipe = PooledPipe::take(ec);
            ASSERT_TRUE(pipe) << ec.message();
            fill(receiver, pipe, minPipeCapacity);  // one read's worth, nothing drained meanwhile
            ASSERT_EQ(pipe.held(), minPipeCapacity);
            std::size_t moved = 0;
            for (int i = 0; i < 1000 && moved < minPipeCapacity; ++i) {
                moved += spliceToSocket(pipe, writer, minPipeCapacity - moved, ec);
                if (ec == asio::error::would_block) std::this_thread::sleep_for(1ms);
                else if (ec) break;
            }
            EXPECT_EQ(pipe.held(), 0u);
            std::string chunk(moved, '\0');
            asio::read(reader, asio::buffer(chunk));
            out += chunk;
        }
        EXPECT_TRUE(out == bytes) << "bytes changed on the way through the pipes";
    });
}

#ifdef __linux__
// More pipes lent at once than the pool keeps: when they come back empty,
// the pool keeps its bound and closes the rest; a pipe that comes back
// holding bytes is closed, never lent again. When the thread ends its spare
// pipes are closed.
TEST(PooledPipe, ThePoolKeepsAtMostItsBoundOfEmptyPipes) {
    if (!systemSplices()) GTEST_SKIP() << "this system does not splice";
    using testing::openDescriptors;
    const std::size_t descriptorsBefore = openDescriptors();
    ASSERT_GT(descriptorsBefore, 0u) << "/proc does not show this process's descriptors";
    onFreshThread([descriptorsBefore] {
        {
            std::vector<PooledPipe> lent;
            for (std::size_t i = 0; i < maxSparePipes + 4; ++i) {
                boost::system::error_code ec;
                lent.push_back(PooledPipe::take(ec));
                ASSERT_TRUE(lent.back()) << ec.message();
            }
            EXPECT_EQ(pipePoolCounts().lent, maxSparePipes + 4);
            EXPECT_EQ(pipePoolCounts().spare, 0u);
            EXPECT_EQ(openDescriptors(), descriptorsBefore + 2 * (maxSparePipes + 4));
        }
        EXPECT_EQ(pipePoolCounts().lent, 0u);
        EXPECT_EQ(pipePoolCounts().spare, maxSparePipes);
        EXPECT_EQ(openDescriptors(), descriptorsBefore + 2 * maxSparePipes);

        asio::io_context context;
        auto [sender, receiver] = testing::loopbackPair(context);
        receiver.native_non_blocking(true);
        asio::write(sender, asio::buffer(std::string(100, 'x')));
        const std::size_t withSockets = openDescriptors();
        {
            boost::system::error_code ec;
            auto pipe = PooledPipe::take(ec);  // a spare one
            ASSERT_TRUE(pipe);
            fill(receiver, pipe, 100);
            ASSERT_EQ(pipe.held(), 100u);
        }
        EXPECT_EQ(pipePoolCounts().spare, maxSparePipes - 1) << "the pipe with bytes went back";
        EXPECT_EQ(openDescriptors(), withSockets - 2);

        closeSparePipes();
        EXPECT_EQ(pipePoolCounts().spare, 0u);
        EXPECT_EQ(openDescriptors(), withSockets - 2 * maxSparePipes);
    });
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}
#endif

} // namespace
} // namespace skarnveld
