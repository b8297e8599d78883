// The environment reader and the sleep, the same on every OS.

#include "TYNSystem.h"

#include <chrono>
#include <cstdlib>
#include <thread>

const char* TYNGetEnv(const char* name) {
    return name == nullptr ? nullptr : std::getenv(name);
}

void TYNSleepMs(unsigned int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
