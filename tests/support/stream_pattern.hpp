#pragma once
// The byte stream the load client and the soak scenarios send and check:
// stream offset o of a stream with seed s carries bytes[(o + s) % period],
// kept plain and masked with clientMaskKey, so that a sender takes any
// message straight from one of the two copies and a receiver compares in
// place.

#include "support/ws_frames.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace skarnveld::testing {

class StreamPattern {
public:
    // A multiple of 4: a message that starts at a multiple of 4 of the
    // stream fits the unturned mask key.
    static constexpr std::size_t period = 65532;
    // The longest run at() may be asked for.
    static constexpr std::size_t spare = 256 * 1024;

    StreamPattern() : plain_(period + spare), masked_(plain_.size()) {
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        for (std::size_t i = 0; i < period; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            plain_[i] = static_cast<std::uint8_t>(x >> 24);
        }
        for (std::size_t i = period; i < plain_.size(); ++i) plain_[i] = plain_[i - period];
        for (std::size_t i = 0; i < plain_.size(); ++i) masked_[i] = plain_[i] ^ clientMaskKey[i & 3];
    }

    // The bytes at `offset` of the stream with `seed`; valid for up to
    // `spare` bytes.
    const std::uint8_t* at(std::uint64_t offset, std::uint64_t seed, bool maskedCopy = false) const {
        std::size_t start = static_cast<std::size_t>((offset + seed) % period);
        return (maskedCopy ? masked_.data() : plain_.data()) + start;
    }
    // Calls run(data, n) for consecutive runs of at most `spare` bytes that
    // together are the bytes [offset, offset + size) of the stream `seed`.
    // Runs of the masked copy go on with the key where the last one ended,
    // so one head's key fits them all.
    template <typename Run>
    void forEachRun(std::uint64_t offset, std::uint64_t seed, std::uint64_t size, bool maskedCopy, Run&& run) const {
        while (size > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, spare));
            run(at(offset, seed, maskedCopy), n);
            offset += n;
            size -= n;
        }
    }
    // The mask key turn that fits a payload taken from the masked copy at `payload`.
    std::size_t keyShiftOf(const std::uint8_t* payload) const {
        return static_cast<std::size_t>(payload - masked_.data()) & 3;
    }

private:
    std::vector<std::uint8_t> plain_;
    std::vector<std::uint8_t> masked_;
};

// The one pattern of a process (it takes 630 KiB).
inline const StreamPattern& streamPattern() {
    static const StreamPattern shared;
    return shared;
}

} // namespace skarnveld::testing
