#pragma once
// Small byte helpers shared by the tests.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

namespace skarnveld::testing {

// The bytes with the given values, in order.
inline std::string bytesOf(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out += static_cast<char>(v);
    return out;
}

// `size` bytes that differ from position to position and from seed to seed,
// every byte value included, so that lost, reordered or mis-masked bytes show.
inline std::string patternBytes(std::size_t size, std::uint32_t seed = 0) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 0x9e3779b9u;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>((x >> 16) ^ i);
    }
    return bytes;
}

// Completion for co_spawn in tests: a coroutine that throws fails the test.
inline void failOnException(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "coroutine threw: " << error.what();
    }
}

} // namespace skarnveld::testing
