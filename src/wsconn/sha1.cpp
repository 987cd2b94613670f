/*
 * Computes the digest in one call with nothing kept between calls. Whole 64-byte blocks are read
 * straight from the input, the remainder is padded in a local buffer, and compressBlock folds each
 * block into the same five words in order.
 */
#include "wsconn/sha1.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

namespace skarnveld {

namespace {

using State = std::array<std::uint32_t, 5>;

constexpr std::size_t blockSize = 64;

// Reads exactly 64 bytes from `block` and updates `state` in place, so blocks must be passed in
// message order.
void compressBlock(State& state, const unsigned char* block) {
    std::uint32_t w[80];
    for (std::size_t i = 0; i < 16; ++i) {
        // Assembled by shifts, so neither the host's byte order nor the block's alignment matters.
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    }
    for (std::size_t i = 16; i < 80; ++i) {
        w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }

    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];
    std::uint32_t e = state[4];
    for (std::size_t i = 0; i < 80; ++i) {
        std::uint32_t f;
        std::uint32_t k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t next = std::rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = next;
    }
    // Adding to the old state, rather than replacing it, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

} // namespace

std::array<std::uint8_t, 20> sha1(std::string_view data) {
    State state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t wholeBlocks = data.size() / blockSize;
    for (std::size_t i = 0; i < wholeBlocks; ++i) {
        compressBlock(state, bytes + i * blockSize);
    }

    // The rest, the 0x80 marker and the 64-bit bit count need one more block,
    // or two when fewer than 9 bytes are left after the rest.
    unsigned char tail[2 * blockSize] = {};
    const std::size_t rest = data.size() - wholeBlocks * blockSize;
    // Empty data may have a null pointer, which memcpy must not be given even for 0 bytes.
    if (rest > 0) {
        std::memcpy(tail, bytes + wholeBlocks * blockSize, rest);
    }
    tail[rest] = 0x80;
    // A rest of 55 fills one block exactly (55 + 1 + 8 = 64); a rest of 56 needs two.
    const std::size_t tailSize = rest < blockSize - 8 ? blockSize : 2 * blockSize;
    const std::uint64_t bitCount = static_cast<std::uint64_t>(data.size()) * 8;
    for (std::size_t i = 0; i < 8; ++i) {
        // Stored big endian from the end: for 3 bytes of data the count is 24 and sits in
        // tail[63].
        tail[tailSize - 1 - i] = static_cast<unsigned char>(bitCount >> (8 * i));
    }
    for (std::size_t offset = 0; offset < tailSize; offset += blockSize) {
        compressBlock(state, tail + offset);
    }

    std::array<std::uint8_t, 20> digest;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // Highest byte of each word first: digest[5] is state[1] >> 16.
        digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
    }
    return digest;
}

} // namespace skarnveld
