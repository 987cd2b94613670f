#pragma once
// Reads a server's frames from whatever pieces the socket hands over and
// passes the payload bytes of data frames on as they come, without keeping
// a frame whole: for clients that check megabytes of payload against a
// pattern. Pongs are counted and skipped. Stops at a close frame or at
// anything a server must not send.

#include "support/frame_head.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace skarnveld::testing {

class FrameReader {
public:
    enum class Status { more, closed, bad };

    // `onPayload(data, size)` returns false to stop the reading (bytes it
    // did not expect); feed() then says `bad`.
    template <typename OnPayload>
    Status feed(const std::uint8_t* data, std::size_t size, OnPayload&& onPayload) {
        while (size > 0) {
            if (payloadLeft_ == 0) {
                while (headHave_ < headNeed_ && size > 0) {
                    head_[headHave_++] = *data++;
                    --size;
                    if (headHave_ == 2) {
                        if (head_[1] & 0x80) return Status::bad;  // servers never mask
                        headNeed_ = frameLengthHeadSize(head_[1]);
                    }
                }
                if (headHave_ < headNeed_) return Status::more;
                Status status = startPayload();
                if (status != Status::more) return status;
                continue;
            }
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, size));
            if (!skipping_ && !onPayload(data, take)) return Status::bad;
            data += take;
            size -= take;
            payloadLeft_ -= take;
        }
        return Status::more;
    }

    std::uint64_t pongs() const { return pongs_; }

private:
    // A whole head has come: what follows it is payload to pass on or skip.
    Status startPayload() {
        unsigned opcode = head_[0] & 0x0f;
        std::uint64_t length = framePayloadLength(head_.data());
        headHave_ = 0;
        headNeed_ = 2;
        if (opcode == 8) return Status::closed;
        skipping_ = opcode == 10;
        if (skipping_) ++pongs_;
        else if (opcode != 0 && opcode != 2) return Status::bad;
        payloadLeft_ = length;
        return Status::more;
    }

    std::array<std::uint8_t, 14> head_{};
    std::size_t headHave_ = 0;
    std::size_t headNeed_ = 2;
    std::uint64_t payloadLeft_ = 0;
    bool skipping_ = false;
    std::uint64_t pongs_ = 0;
};

} // namespace skarnveld::testing
