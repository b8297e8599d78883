// Deterministic test data: bytes that look random, differ from one position to the next and are
// the same on every run for the same size and seed.
//
//   const std::string content = plxtest::patterned(100000, 3);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plxtest {

// size bytes of a xorshift sequence started at seed (a zero seed starts at the default, since
// the sequence of zero stays zero).
inline std::string patterned(std::size_t size, uint32_t seed = 2463534242u) {
    std::string bytes(size, '\0');
    uint32_t x = seed != 0 ? seed : 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

} // namespace plxtest
