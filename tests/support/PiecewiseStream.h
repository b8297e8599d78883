// The Stream loop of the tests' body streamers: a body of `size` bytes handed to the transport in
// pieces of at most `piece` bytes, `state` 2 while it runs and 1 once it ends.
#pragma once

#include "TYNTypes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace plxtest {

// Calls send(at, n) for each piece in order, counting in `sent` what each accepted; the first
// failed send ends the loop with its result.
template <class SendPiece>
long streamInPieces(uint64_t size, size_t piece, uint64_t& sent, int& state, SendPiece send) {
    sent = 0;
    state = 2;
    while (sent < size) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, size - sent));
        const long result = send(sent, n);
        if (result < 0) {
            state = 1;
            return result;
        }
        sent += n;
    }
    state = 1;
    return S_OK;
}

} // namespace plxtest
