/*
 * Checks that a PageBuffer gives writable memory of the requested size and that moves hand over
 * the same pages.
 */
#include "platform/page_memory.hpp"

#include <gtest/gtest.h>
#include <utility>

namespace skarnveld {
namespace {

TEST(PageBuffer, HoldsWhatIsWrittenAndMovesWithoutCopying) {
    PageBuffer buffer(65536);
    ASSERT_NE(buffer.data(), nullptr);
    ASSERT_EQ(buffer.size(), 65536u);
    EXPECT_EQ(buffer.data()[0], 0);  // fresh pages are zero
    buffer.data()[0] = 0x5A;
    buffer.data()[65535] = 0xA5;
    auto* where = buffer.data();
    PageBuffer moved(std::move(buffer));
    // Looking at the moved-from buffer is deliberate: it must be left null and of size 0, so that
    // the pages have a single owner.
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(moved.data(), where);
    EXPECT_EQ(moved.data()[0], 0x5A);
    EXPECT_EQ(moved.data()[65535], 0xA5);
    PageBuffer other(100);
    other = std::move(moved);  // the old pages of `other` go back
    EXPECT_EQ(other.data(), where);
    EXPECT_EQ(other.size(), 65536u);
}

TEST(PageBuffer, SizeZeroHoldsNothing) {
    PageBuffer empty(0);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
}

} // namespace
} // namespace skarnveld
