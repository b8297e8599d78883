// plx's operating-system pieces on POSIX (see PlxPlatform.h). The signal handler only records
// the signal, or ends the process with _exit, which is async-signal-safe.
#include "PlxPlatform.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace plx {

namespace {

bool (*gOnStop)(int) = nullptr;
constexpr int kSignalExitBase = 128;

void onSignal(int signal) {
    if (!gOnStop(signal) && signal == SIGINT)
        _exit(kSignalExitBase + SIGINT);
}

} // namespace

void startPlatform(int&, char**&) {}

void installStopHandlers(bool (*onStop)(int signal)) {
    gOnStop = onStop;
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

const char* nullDevice() {
    return "/dev/null";
}

void setEnvironment(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

bool isExistingFile(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::string absoluteUtf8Path(const std::string& path) {
    return std::filesystem::absolute(path).string();
}

} // namespace plx
