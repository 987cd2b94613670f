#include "relay/next_read.hpp"

namespace skarnveld {

NextRead afterRead(NextRead last, std::size_t got) {
    NextRead next;
    next.lastWasShort = got < shortMessageRoomSize;
    if (last.intoRoom) {
        next.intoRoom = next.lastWasShort;
        next.waitFirst = false;  // after a full room the destination most likely has more
    } else {
        next.intoRoom = next.lastWasShort && last.lastWasShort;
        next.waitFirst = !next.intoRoom && got < relayBufferSize / 2;
    }
    return next;
}

} // namespace skarnveld
