// What the tests against loopback peers share: a proxy named in the environment is kept out of
// their way (set before main, for the whole test program), and the seconds a bounded operation
// took.
#pragma once

#include "ScopedEnv.h"

#include <chrono>

namespace plxtest {

inline const bool kLoopbackWithoutProxy = [] {
    setEnvironmentVariable("no_proxy", "127.0.0.1,localhost");
    setEnvironmentVariable("NO_PROXY", "127.0.0.1,localhost");
    return true;
}();

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace plxtest
