#include "wsconn/message_buffer.hpp"

#include "support/test_bytes.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <string>

namespace skarnveld {
namespace {
using testing::patternBytes;

// The span borrows the string's storage. A temporary passed in place lives until the append around
// it returns; a span kept longer would dangle.
std::span<const std::uint8_t> spanOf(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

TEST(MessageBuffer, KeepsItsBytesWhileGrowing) {
    // Appends and tails written in place, across several growths.
    std::string expected;
    MessageBuffer message;
    for (std::size_t step = 0; step < 12; ++step) {
        // Pieces run from 1 byte at step 0 to 10748 at step 11, 64494 in all.
        std::string piece = patternBytes(step * 977 + 1, static_cast<std::uint32_t>(step));
        if (step % 2 == 0) {
            message.append(spanOf(piece));
        } else {
            auto tail = message.reserveTail(piece.size() + 5);  // more room than used
            ASSERT_EQ(tail.size(), piece.size() + 5);
            std::memcpy(tail.data(), piece.data(), piece.size());
            message.commitTail(piece.size());
        }
        expected += piece;
        ASSERT_EQ(message.size(), expected.size());
        ASSERT_TRUE(message.view() == expected) << "after step " << step;
    }
}

TEST(MessageBuffer, GrowsAtLeastTwofoldAndOnlyWhenItMust) {
    MessageBuffer message;
    message.append(spanOf(patternBytes(1000)));
    std::size_t first = message.capacity();
    EXPECT_GE(first, 1000u);
    message.reserveTail(first - message.size());  // fits: no growth
    EXPECT_EQ(message.capacity(), first);
    // Nothing was committed above, so the size is still 1000 and this asks for one byte more than
    // is free.
    message.reserveTail(first - message.size() + 1);
    EXPECT_GE(message.capacity(), 2 * first);
}

// A buffer with a limit on its memory doubles only up to the limit, and past
// it grows only as far as the bytes need; its bytes survive each growth.
TEST(MessageBuffer, GrowthStopsAtTheCapacityLimit) {
    const std::string bytes = patternBytes(1500, 3);
    MessageBuffer message;
    message.append(spanOf(bytes.substr(0, 1000)), 1200);
    message.append(spanOf(bytes.substr(1000, 100)), 1200);
    EXPECT_EQ(message.capacity(), 1200u);  // not 2000
    message.append(spanOf(bytes.substr(1100, 400)), 1200);
    EXPECT_EQ(message.capacity(), 1500u);  // past the limit: just what the bytes need
    EXPECT_EQ(message.view(), bytes);
}

TEST(MessageBuffer, ClearKeepsTheMemoryAndReleaseGivesItBack) {
    MessageBuffer message;
    message.append(spanOf(patternBytes(5000)));
    std::size_t capacity = message.capacity();
    message.clear();
    EXPECT_TRUE(message.empty());
    EXPECT_EQ(message.capacity(), capacity);
    message.append(spanOf(std::string("next")));
    EXPECT_EQ(message.view(), "next");
    message.release();
    EXPECT_TRUE(message.empty());
    EXPECT_EQ(message.capacity(), 0u);
}

TEST(MessageBuffer, AnImpossibleSizeFailsWithoutChangingTheMessage) {
    MessageBuffer message;
    message.append(spanOf(std::string("kept")));
    // Added to the 4 bytes held, this size wraps round to 1, so an unchecked sum would seem to
    // fit.
    EXPECT_THROW(message.reserveTail(std::numeric_limits<std::size_t>::max() - 2), std::length_error);
    EXPECT_EQ(message.view(), "kept");
}

} // namespace
} // namespace skarnveld
