#include "net/shut_window_watch.hpp"

#include <gtest/gtest.h>

namespace skarnveld {
namespace {

TEST(ShutWindowWatch, TheLimitIsOffOnlyWhileAnAnsweringPeerHasShutItsWindow) {
    struct Case {
        const char* what;
        SendState state;
        bool holds;
    };
    const Case cases[] = {
        {"quiet: nothing sent, nothing waiting", {0, 0, 0}, true},
        {"quiet, keep-alive probes unanswered", {0, 0, 2}, true},
        {"in flight, nothing waiting", {3, 0, 0}, true},
        {"in flight and waiting: a vanished peer or a slow one", {40, 200000, 0}, true},
        {"window shut, the peer answers", {0, 200000, 0}, false},
        {"window shut, a probe out", {0, 1, 1}, false},
        {"window shut, two probes unanswered: the peer is gone", {0, 200000, 2}, true},
        {"window shut, many probes unanswered", {0, 200000, 9}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(unacknowledgedLimitShouldHold(c.state), c.holds) << c.what;
}

} // namespace
} // namespace skarnveld
