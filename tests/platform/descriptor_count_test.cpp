// What the program counts as open follows what is open: each kind of
// descriptor it opens counts as it opens and stops counting as it closes.

#include "platform/descriptor_count.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/file.hpp"
#include "platform/splice.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#ifndef _WIN32
#include "support/descriptors.hpp"
#include "support/no_more_descriptors.hpp"
#endif

namespace skarnveld {
namespace {

#ifndef _WIN32
TEST(DescriptorCount, FollowsWhatIsReallyOpen) {
    struct Case {
        const char* name;
        // Opens, and returns what closes again.
        std::function<std::function<void()>()> open;
    } cases[] = {
        {"a file",
         [] {
             std::error_code ec;
             auto file = openForReading(std::filesystem::path(SKARNVELD_SOURCE_DIR) / "CMakeLists.txt", ec);
             EXPECT_FALSE(ec) << ec.message();
             return [file]() mutable { file.reset(); };
         }},
        {"a folder",
         [] {
             std::error_code ec;
             auto folder = openForReading(SKARNVELD_SOURCE_DIR, ec);
             EXPECT_FALSE(ec) << ec.message();
             return [folder]() mutable { folder.reset(); };
         }},
        {"a spare descriptor",
         [] {
             auto spare = std::make_shared<SpareDescriptor>();
             EXPECT_TRUE(spare->held());
             return [spare]() mutable { spare.reset(); };
         }},
        {"a spare descriptor given up and taken back",
         [] {
             auto spare = std::make_shared<SpareDescriptor>();
             EXPECT_TRUE(spare->release());
             EXPECT_TRUE(spare->restore());
             return [spare] { EXPECT_TRUE(spare->release()); };
         }},
#ifdef __linux__
        {"a pipe, lent and kept spare",
         [] {
             closeSparePipes();
             boost::system::error_code ec;
             auto pipe = std::make_shared<PooledPipe>(PooledPipe::take(ec));
             EXPECT_TRUE(*pipe) << ec.message();
             pipe->release();  // into the pool: still open
             return [] { closeSparePipes(); };
         }},
#endif
    };
#ifdef __linux__
    // Pipes that earlier tests on this thread left spare would close inside
    // the pipe's case, before its own is counted.
    closeSparePipes();
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t open0 = testing::openDescriptors(), counted0 = descriptorsCounted();
        auto close = c.open();
        std::size_t opened = testing::openDescriptors() - open0;
        EXPECT_GT(opened, 0u);
        EXPECT_EQ(descriptorsCounted() - counted0, opened);
        close();
        EXPECT_EQ(testing::openDescriptors(), open0);
        EXPECT_EQ(descriptorsCounted(), counted0);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// At the limit the spare is what makes room for one more; it comes back
// only once there is room again.
TEST(SpareDescriptor, MakesRoomForOneMoreAtTheLimit) {
    SpareDescriptor spare;
    ASSERT_TRUE(spare.held());
    testing::NoMoreDescriptors noneLeft;
    ASSERT_TRUE(noneLeft.lowered());
    EXPECT_LT(::dup(0), 0);
    ASSERT_TRUE(spare.release());
    int taken = ::dup(0);
    EXPECT_GE(taken, 0) << "the spare made no room";
    EXPECT_FALSE(spare.restore()) << "the spare came back with no room for it";
    ::close(taken);
    EXPECT_TRUE(spare.restore());
}
#endif
#endif

TEST(DescriptorLimit, IsTheSoftLimitWhereThereIsOne) {
#ifdef _WIN32
    EXPECT_FALSE(descriptorLimit().has_value());
#else
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur == RLIM_INFINITY)
        EXPECT_FALSE(descriptorLimit().has_value());
    else
        EXPECT_EQ(descriptorLimit(), static_cast<std::size_t>(limit.rlim_cur));
    auto open = descriptorsOpenNow();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(*open + 1, testing::openDescriptors());  // that count includes its own listing
#endif
}

} // namespace
} // namespace skarnveld
