// Durable commits over POSIX descriptors: fdatasync of a file's data, fsync of a directory.
#ifndef _WIN32
#include "TYNFileCommit.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

int openRetrying(const char* path, int flags) {
    for (;;) {
        const int fd = ::open(path, flags | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

// Runs sync on fd; 0 or errno.
template <class Sync> int syncDescriptor(int fd, Sync&& sync) {
    while (sync(fd) != 0) {
        if (errno == EINTR)
            continue;
        // A file system that cannot sync (some pseudo file systems) has nothing to make durable.
        return errno == EINVAL || errno == EROFS ? 0 : errno;
    }
    return 0;
}

// Runs sync on a descriptor of path opened with flags; 0 or errno.
template <class Sync> int syncPath(const std::string& path, int flags, Sync&& sync) {
    const int fd = openRetrying(path.c_str(), flags);
    if (fd < 0)
        return errno;
    const int error = syncDescriptor(fd, sync);
    ::close(fd);
    return error;
}

int syncData(int fd) {
    return ::fdatasync(fd);
}

} // namespace

int TYNSyncDescriptorData(int fd, const std::string& path) {
    TYNNoteCommitStep(TYNCommitStep::FileData, path);
    return syncDescriptor(fd, syncData);
}

int TYNSyncFileData(const std::string& path) {
    TYNNoteCommitStep(TYNCommitStep::FileData, path);
    const int error = syncPath(path, O_RDONLY, syncData);
    // A file that may only be written (it took the mode of such a target) is synced through a
    // descriptor for writing.
    return error == EACCES ? syncPath(path, O_WRONLY, syncData) : error;
}

int TYNSyncDirectory(const std::string& path) {
    const std::string directory = path.empty() ? std::string(".") : path;
    TYNNoteCommitStep(TYNCommitStep::Directory, directory);
    return syncPath(directory, O_RDONLY | O_DIRECTORY, [](int fd) { return ::fsync(fd); });
}
#endif
