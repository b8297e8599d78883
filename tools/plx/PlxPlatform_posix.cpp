// plx's operating-system pieces on POSIX (see PlxPlatform.h). The signal handler only records
// the signal, or ends the process with _exit, which is async-signal-safe.
#include "PlxPlatform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace plx {

namespace {

// Passes stop signals to a callback of the program and provides the POSIX form of the environment
// and path helpers. installStopHandlers stores the callback before it registers onSignal, because
// the handler calls it without a null check.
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
    // Without SA_RESTART, a blocking system call that a signal interrupts can return EINTR instead
    // of being resumed.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void setEnvironment(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

std::string readFailure(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::strerror(errno);
    if (S_ISDIR(info.st_mode))
        return std::strerror(EISDIR);
    // Opening tests the read permission that stat does not; O_NONBLOCK lets a pipe without a
    // writer open at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::strerror(errno);
    ::close(fd);
    return {};
}

std::string absoluteUtf8Path(const std::string& path) {
    return std::filesystem::absolute(path).string();
}

} // namespace plx
