// POSIX halves of the shared foundation services (dlopen, descriptors) and the local time.
#include "TYNFoundationNative.h"

#include "TYNSystem.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace tynnative {

void* OpenLibrary(const TYNUnicodeString& name) {
    return ::dlopen(name.ToUTF8().c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* LibrarySymbol(void* library, const char* function) {
    return ::dlsym(library, function);
}

intptr_t OpenAppendFile(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

intptr_t StandardError() {
    return STDERR_FILENO;
}

bool WriteAll(intptr_t file, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(file), data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void DescribeThread(std::thread& /*thread*/, const char* /*shortName*/) {
    // The thread library's name is the only one.
}

} // namespace tynnative

bool TYNLocalTime(std::time_t t, std::tm& local, long& offsetSeconds) {
    local = std::tm{};
    offsetSeconds = 0;
    if (::localtime_r(&t, &local) == nullptr) // thread-safe, unlike localtime
        return false;
    offsetSeconds = local.tm_gmtoff;
    return true;
}
