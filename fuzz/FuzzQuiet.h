// What every fuzz target does around its inputs: the library's own lines (the error book prints
// each message on standard output while tracing is off) go to the null device, and the error
// book, which keeps every message until flushed, is emptied after each input. Without both a
// target spends its time writing lines and its memory on old messages.
#pragma once

#include "TYNPLXClientErrors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace plxfuzz {

inline void silenceLibraryLines() {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0)
        return;
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

// Lives for one input.
struct PerInput {
    PerInput() = default;
    PerInput(const PerInput&) = delete;
    PerInput& operator=(const PerInput&) = delete;
    ~PerInput() { TYNPLXClientErrors::flushAllErrors(); }
};

} // namespace plxfuzz

// Every target: silence once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    plxfuzz::silenceLibraryLines();
    return 0;
}
