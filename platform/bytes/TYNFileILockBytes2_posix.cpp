// The byte store's calls into a POSIX system: descriptors, pread/pwrite, OFD locks, and staging
// through an unnamed O_TMPFILE file (named through /proc/self/fd only at Commit, so that not even
// a dying process leaves it behind) or, where the file system cannot make one, a temporary
// ".<name>.<pid>-<random>.part". The temporary's mode is 0666 under the umask or, when the target
// exists, the target's mode; an existing target that this process may not write refuses the open
// as an unstaged store would. A symbolic link as target stages beside the file it points to, so
// the link stays a link. Commit links the unnamed file to the free name, or renames over the
// existing target (atomic within one directory).
#include "TYNFileNative.h"

#include "TYNFileCommit.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tynfile {

namespace {

// Mode of a file the store creates (under the umask), and the bits of a mode that it copies.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 07777;

int Fd(Handle handle) {
    return static_cast<int>(handle);
}

long ResultFromErrno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return TYN_STG_E_FILENOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return TYN_STG_E_ACCESSDENIED;
    case EAGAIN:
        return TYN_STG_E_LOCKVIOLATION;
    case ENOSPC:
    case EDQUOT:
        return TYN_STG_E_MEDIUMFULL;
    case ENOMEM:
        return E_OUTOFMEMORY;
    case EINVAL:
    case EISDIR:
    case ENAMETOOLONG:
        return E_INVALIDARG;
    default:
        return E_FAIL;
    }
}

// ResultFromErrno, never a success.
long FailureFromErrno(int error) {
    const long result = ResultFromErrno(error);
    return result < 0 ? result : E_FAIL;
}

int64_t ModifiedSeconds(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

int OpenRetrying(const std::string& path, int flags) {
    for (;;) {
        int fd = ::open(path.c_str(), flags, kNewFileMode);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

// The advisory guard of the deny-write mode: a shared OFD lock over the whole file. A file
// system without OFD locks leaves the file unguarded rather than unreadable.
long LockWholeFile(int fd) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EACCES)
            return TYN_STG_E_SHAREVIOLATION;
        return S_OK; // EINVAL, ENOLCK, EOPNOTSUPP: no lock support here
    }
    return S_OK;
}

bool UnnamedFilesWork() {
    static const bool works = ::access("/proc/self/fd", X_OK) == 0;
    return works;
}

struct TargetState {
    bool exists = false;
    mode_t mode = 0;
};

// Only a regular file (or a name that does not exist yet) is replaced by a rename; anything
// else - a device, a pipe - is written in place as an unstaged store would.
bool StagesHere(const std::string& path, TargetState* target) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT; // a dangling link stages too
    if (!S_ISREG(st.st_mode))
        return false;
    target->exists = true;
    target->mode = st.st_mode & kPermissionBits;
    return true;
}

} // namespace

long OpenInPlace(const std::string& path, Access access, bool denyWrite, bool create, Handle* handle,
                 int* osError) {
    *handle = kNoHandle;
    int flags = O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
    int fd = -1;
    if (access != Access::Read) {
        // Read access too, so that a store being written can be read back; a file that may
        // only be written is still opened for writing.
        fd = OpenRetrying(path, flags | O_RDWR);
        if (fd < 0 && errno == EACCES && access == Access::Write)
            fd = OpenRetrying(path, flags | O_WRONLY);
    } else {
        fd = OpenRetrying(path, flags | O_RDONLY);
    }
    if (fd < 0) {
        *osError = errno;
        return ResultFromErrno(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return E_INVALIDARG;
    }
    if (denyWrite) {
        const long locked = LockWholeFile(fd);
        if (locked < 0) {
            ::close(fd);
            return locked;
        }
    }
    *handle = fd;
    return S_OK;
}

long WriteAt(Handle handle, const unsigned char* bytes, size_t length, uint64_t offset, size_t* done,
             int* osError) {
    size_t total = 0;
    long result = S_OK;
    while (total < length) {
        ssize_t n = ::pwrite(Fd(handle), bytes + total, length - total, static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (osError)
                *osError = errno;
            result = errno == ENOSPC || errno == EDQUOT ? TYN_STG_E_MEDIUMFULL : TYN_STG_E_WRITEFAULT;
            break;
        }
        if (n == 0) { // a regular file never does this; do not spin
            result = TYN_STG_E_WRITEFAULT;
            break;
        }
        total += static_cast<size_t>(n);
    }
    *done = total;
    return result;
}

long ReadAt(Handle handle, unsigned char* bytes, uint32_t length, uint64_t offset, uint32_t* done) {
    uint32_t total = 0;
    while (total < length) {
        uint64_t at = offset + total;
        if (at > static_cast<uint64_t>(INT64_MAX))
            break;
        ssize_t n = ::pread(Fd(handle), bytes + total, length - total, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *done = total;
            return TYN_STG_E_READFAULT;
        }
        if (n == 0)
            break; // end of file
        total += static_cast<uint32_t>(n);
    }
    *done = total;
    return S_OK;
}

long SetSize(Handle handle, uint64_t size) {
    while (::ftruncate(Fd(handle), static_cast<off_t>(size)) != 0) {
        if (errno == EINTR)
            continue;
        return ResultFromErrno(errno);
    }
    return S_OK;
}

long StatHandle(Handle handle, TYNSTATSTG* stat) {
    struct stat st {};
    if (::fstat(Fd(handle), &st) != 0)
        return ResultFromErrno(errno);
    stat->size = static_cast<uint64_t>(st.st_size);
    stat->modified = ModifiedSeconds(st);
    return S_OK;
}

long StatPath(const std::string& path, TYNSTATSTG* stat) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return ResultFromErrno(errno);
    stat->size = static_cast<uint64_t>(st.st_size);
    stat->modified = ModifiedSeconds(st);
    return S_OK;
}

long Lock(Handle handle, LockKind kind, uint64_t offset, uint64_t length) {
    struct flock lock {};
    lock.l_type = kind == LockKind::Exclusive ? F_WRLCK : kind == LockKind::Shared ? F_RDLCK : F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    // A range reaching past what off_t can express means "to the end" (length 0).
    lock.l_len = length > static_cast<uint64_t>(INT64_MAX) - offset ? 0 : static_cast<off_t>(length);
    while (::fcntl(Fd(handle), F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EACCES)
            return TYN_STG_E_LOCKVIOLATION;
        return ResultFromErrno(errno);
    }
    return S_OK;
}

bool Close(Handle handle) {
    // POSIX leaves the descriptor state unspecified after EINTR; Linux always closes it, so close
    // is never retried.
    return ::close(Fd(handle)) == 0 || errno == EINTR;
}

namespace {

FileState StateOf(const struct stat& st) {
    FileState state;
    state.device = static_cast<uint64_t>(st.st_dev);
    state.file = static_cast<uint64_t>(st.st_ino);
    state.size = static_cast<uint64_t>(st.st_size);
    state.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    state.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    state.regular = S_ISREG(st.st_mode);
    return state;
}

} // namespace

long StateOfHandle(Handle handle, FileState* state) {
    struct stat st {};
    if (::fstat(Fd(handle), &st) != 0)
        return FailureFromErrno(errno);
    *state = StateOf(st);
    return S_OK;
}

long StateOfPath(const std::string& path, FileState* state) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return FailureFromErrno(errno);
    *state = StateOf(st);
    return S_OK;
}

// ---- staging ------------------------------------------------------------------------------

namespace {

// A target that is a symbolic link stages beside the file it points to; a target that this
// process may not write refuses the open. Answers 0 or errno.
int ResolveExistingTarget(const std::string& path, std::string* finalPath) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved != nullptr) {
            *finalPath = resolved;
            std::free(resolved);
        }
    }
    return ::access(finalPath->c_str(), W_OK) == 0 ? 0 : errno;
}

// An O_TMPFILE file in the final path's directory, or -1 with errno; *unsupported answers true
// when this file system cannot make one, so that the caller falls back to a named temporary.
int OpenUnnamedTemporary(const std::string& finalPath, const TargetState& target, bool* unsupported) {
    const std::string directory = DirectoryOf(finalPath);
    int fd;
    do {
        fd =
            ::open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
        return -1;
    }
    if (target.exists)
        (void)::fchmod(fd, target.mode);
    return fd;
}

// Links the unnamed file (self) under a fresh temporary name beside the target; 0 or errno.
int LinkUnderTemporaryName(const std::string& self, const std::string& finalPath, const void* salt,
                           std::string* temp) {
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        *temp = TemporaryName(finalPath, salt, attempt);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp->c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

} // namespace

long Staging::Open(const std::string& path, Handle* handle, bool* stages, int* osError) {
    Discard();
    *handle = kNoHandle;
    TargetState target;
    *stages = StagesHere(path, &target);
    if (!*stages)
        return S_OK;
    finalPath_ = path;
    if (target.exists) {
        const int error = ResolveExistingTarget(path, &finalPath_);
        if (error != 0) {
            *osError = error;
            return FailureFromErrno(error);
        }
    }
    // Preferably a file without a name, so that nothing is left even when the process dies; it
    // is named at Commit through /proc/self/fd. Where the file system or /proc cannot do that, a
    // named temporary.
    if (UnnamedFilesWork()) {
        bool unsupported = false;
        const int fd = OpenUnnamedTemporary(finalPath_, target, &unsupported);
        if (fd >= 0) {
            kept_ = fd;
            *handle = fd;
            return S_OK;
        }
        if (!unsupported) {
            *osError = errno;
            return ResultFromErrno(errno);
        }
    }
    // A fresh ".<name>.<pid>-<random>.part" beside the final path, created exclusively.
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        std::string temp = TemporaryName(finalPath_, this, attempt);
        int fd;
        do {
            fd = ::open(temp.c_str(), O_CLOEXEC | O_RDWR | O_CREAT | O_EXCL, kNewFileMode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            *osError = errno;
            return ResultFromErrno(errno);
        }
        if (target.exists)
            (void)::fchmod(fd, target.mode);
        tempPath_ = std::move(temp);
        *handle = fd;
        return S_OK;
    }
    *osError = EEXIST;
    return E_FAIL;
}

long Staging::Commit(int* osError) {
    if (kept_ != kNoHandle) {
        // An unnamed file gets its name now: the target's name when it is free, otherwise a
        // temporary name that is then renamed over the target.
        const std::string self = "/proc/self/fd/" + std::to_string(Fd(kept_));
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, finalPath_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            Discard();
            return S_OK;
        }
        int error = errno;
        if (error == EEXIST) {
            std::string temp;
            error = LinkUnderTemporaryName(self, finalPath_, this, &temp);
            if (error == 0)
                tempPath_ = std::move(temp);
        }
        ::close(Fd(kept_));
        kept_ = kNoHandle;
        if (error != 0) {
            *osError = error;
            return FailureFromErrno(error);
        }
    }
    if (tempPath_.empty())
        return E_FAIL;
    if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
        *osError = errno;
        const long result = FailureFromErrno(errno);
        Discard();
        return result;
    }
    tempPath_.clear();
    return S_OK;
}

long Staging::SyncData(int* osError) {
    int error = 0;
    if (kept_ != kNoHandle)
        error = TYNSyncDescriptorData(Fd(kept_), finalPath_);
    else if (!tempPath_.empty())
        error = TYNSyncFileData(tempPath_);
    if (error != 0) {
        *osError = error;
        return FailureFromErrno(error);
    }
    return S_OK;
}

void Staging::Discard() {
    if (kept_ != kNoHandle) {
        ::close(Fd(kept_));
        kept_ = kNoHandle;
    }
    if (!tempPath_.empty()) {
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

bool Staging::Active() const {
    return kept_ != kNoHandle || !tempPath_.empty();
}

} // namespace tynfile
