// The environment reader, the sleep and the thread names, the same on every OS.

#include "TYNFoundationNative.h"
#include "TYNSystem.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <thread>

const char* TYNGetEnv(const char* name) {
    return name == nullptr ? nullptr : std::getenv(name);
}

void TYNSleepMs(unsigned int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {

// Linux keeps at most this many characters of a thread's name; every OS gets the same name.
constexpr size_t kThreadNameLength = 15;

} // namespace

void TYNSetThreadName(std::thread& thread, const char* name) {
    if (name == nullptr || !thread.joinable())
        return;
    char shortName[kThreadNameLength + 1] = {};
    std::strncpy(shortName, name, kThreadNameLength);
    tynnative::DescribeThread(thread, shortName);
    ::pthread_setname_np(thread.native_handle(), shortName);
}
