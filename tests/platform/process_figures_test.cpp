#include "platform/process_figures.hpp"

#include <gtest/gtest.h>

#ifdef __linux__
#include "support/descriptors.hpp"
#include "support/no_more_descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace skarnveld {
namespace {

// The figures are wanted most when the descriptors have run out: they are
// read then as at any other time.
TEST(ProcessFigures, AreTheSystemsAlsoWhenNoDescriptorIsLeft) {
    prepareProcessFigures();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    for (bool exhausted : {false, true}) {
        // What /proc shows, less the descriptor that read it.
        const auto shown = testing::openDescriptors() - 1;
        testing::NoMoreDescriptors full;
        if (exhausted) {
            ASSERT_TRUE(full.lowered());
            ASSERT_LT(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC), 0) << "a descriptor was still free";
        } else {
            full.restore();
        }
        auto figures = processFigures();
        EXPECT_EQ(figures.descriptorsOpen, shown) << "exhausted " << exhausted;
        EXPECT_GT(figures.residentBytes, 1u << 20) << "exhausted " << exhausted;
        ASSERT_TRUE(figures.descriptorLimit.has_value());
        rlimit now{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_EQ(*figures.descriptorLimit, now.rlim_cur);
    }
}

} // namespace
} // namespace skarnveld
#endif
