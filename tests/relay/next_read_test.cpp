/*
 * Checks how the size of one read decides how the next is made: into the room, or long, at once or
 * after a wait. The table tries single steps from a given plan; the second test feeds each result
 * of afterRead back in, so state carried between reads is checked too.
 */
#include "relay/next_read.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace skarnveld {
namespace {

constexpr std::size_t room = shortMessageRoomSize;
constexpr std::size_t buffer = relayBufferSize;

// The values are in the order intoRoom, waitFirst, lastWasShort; the last one tells a first short
// long read from the second in a row.
const NextRead intoRoom{true, false, true};
const NextRead longAtOnce{false, false, false};
const NextRead longAfterWait{false, true, false};
const NextRead longAfterWaitOneShort{false, true, true};

std::string describe(const NextRead& read) {
    return std::string(read.intoRoom ? "into the room" : read.waitFirst ? "long, after a wait" : "long, at once") +
           (read.lastWasShort ? " (last short)" : "");
}

TEST(NextRead, AfterEachKindOfRead) {
    // The sizes sit on both sides of each limit: room - 1 bytes count as short and room bytes do
    // not; buffer / 2 is enough to read on at once, and one byte less brings a wait.
    struct Case {
        const char* what;
        NextRead last;
        std::size_t got;
        NextRead next;
    } cases[] = {
        {"the first read", NextRead{}, 100, intoRoom},
        {"the first read fills the room", NextRead{}, room, longAtOnce},
        {"a short message into the room", intoRoom, 1, intoRoom},
        {"one byte short of the room", intoRoom, room - 1, intoRoom},
        {"a full room: more is waiting", intoRoom, room, longAtOnce},
        {"a long read of a whole buffer", longAtOnce, buffer, longAtOnce},
        {"a long read of half the buffer", longAtOnce, buffer / 2, longAtOnce},
        {"a long read just under half", longAtOnce, buffer / 2 - 1, longAfterWait},
        {"a long read of a full room's worth", longAtOnce, room, longAfterWait},
        {"one short long read", longAtOnce, room - 1, longAfterWaitOneShort},
        {"one short read after a waited one", longAfterWait, 10, longAfterWaitOneShort},
        {"the second short read in a row", longAfterWaitOneShort, 10, intoRoom},
        {"a short read, then a long one", longAfterWaitOneShort, room, longAfterWait},
        {"a short read, then a whole buffer", longAfterWaitOneShort, buffer, longAtOnce},
    };
    for (const auto& c : cases) {
        NextRead next = afterRead(c.last, c.got);
        EXPECT_EQ(next, c.next) << c.what << ": " << describe(next) << ", expected " << describe(c.next);
    }
}

// A destination that talks in short messages, floods, then talks again:
// the flood leaves the room at once and the talk comes back to it after
// exactly two short reads.
TEST(NextRead, ATalkAFloodAndATalkAgain) {
    std::vector<std::size_t> reads = {64, 64, room, buffer, buffer, 3000, 64, 64, 64};
    std::vector<bool> intoRoomBefore;
    NextRead next;
    for (std::size_t got : reads) {
        intoRoomBefore.push_back(next.intoRoom);
        next = afterRead(next, got);
    }
    // The 3000 bytes must not count as short: the two short reads are then the seventh and eighth,
    // and the ninth is the first back in the room.
    EXPECT_EQ(intoRoomBefore, (std::vector<bool>{true, true, true, false, false, false, false, false, true}));
}

} // namespace
} // namespace skarnveld
