#pragma once
// How the relay reads the destination next, chosen from what the reads
// before gave.

#include <cstddef>

namespace skarnveld {

// The largest read of the destination, and so the largest message towards
// the browser.
inline constexpr std::size_t relayBufferSize = 65536;
// Short messages (a game's updates, a reply of a few bytes) are read into a
// room this large and sent from there: a read and a send each, no pipe, and
// no page of the copy buffer.
inline constexpr std::size_t shortMessageRoomSize = 2048;

struct NextRead {
    // A short read into the room; else a long one: spliced where the system
    // can, else copied through the buffer.
    bool intoRoom = true;
    // A long read waits until the destination has sent something before it
    // splices. A splice that finds nothing costs a call, and waiting costs
    // one more than a read that is tried at once does.
    bool waitFirst = true;
    // The read before gave less than the room holds.
    bool lastWasShort = false;

    bool operator==(const NextRead&) const = default;
};

// The read after one that gave `got` bytes. A read that fills the room means
// the destination has more waiting, so long reads follow, until two in a
// row come back shorter than the room. After a long read of less than half
// the buffer the destination most likely has nothing more yet, so the next
// splice waits first; after a longer one it splices at once.
NextRead afterRead(NextRead last, std::size_t got);

} // namespace skarnveld
