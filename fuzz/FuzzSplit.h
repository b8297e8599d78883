// Block splitting for the check-out fuzzers: one input byte chooses how the body is cut into
// blocks, so that lines and contents split anywhere are explored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plxfuzz {

// seed 0: the whole body in one block; otherwise blocks of 1..seed bytes in a pseudo-random
// sequence derived from seed.
inline std::vector<size_t> blockSizes(uint8_t seed, size_t total) {
    std::vector<size_t> sizes;
    if (seed == 0) {
        if (total > 0)
            sizes.push_back(total);
        return sizes;
    }
    uint32_t state = 0x9E3779B9u ^ seed;
    for (size_t done = 0; done < total;) {
        state = state * 1664525u + 1013904223u;
        size_t n = 1 + (state >> 16) % seed;
        if (n > total - done)
            n = total - done;
        sizes.push_back(n);
        done += n;
    }
    return sizes;
}

// Feeds body to a body manager (anything with read(char*, unsigned int)) in the blocks that
// blockSizes chooses, each in a buffer of exactly its size so that a read past a block shows
// under the sanitizers, then ends the body with an empty read. Answers the first failure, or
// what the end answered.
template <class Manager> long feedInBlocks(Manager& manager, const std::vector<char>& body, uint8_t seed) {
    size_t at = 0;
    for (size_t n : blockSizes(seed, body.size())) {
        std::vector<char> block(body.begin() + static_cast<long>(at),
                                body.begin() + static_cast<long>(at + n));
        at += n;
        const long result = manager.read(block.data(), static_cast<unsigned int>(n));
        if (result < 0)
            return result;
    }
    return manager.read(nullptr, 0);
}

} // namespace plxfuzz
