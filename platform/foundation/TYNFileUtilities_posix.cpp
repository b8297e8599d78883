// File utilities over POSIX calls (the OS-neutral path helpers are in TYNFileUtilities.cpp). Every failure
// answers E_FAIL (or E_INVALIDARG) and leaves the system error in errno, where TYNGetLastError finds it.

#include "TYNSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

std::string Native(const TYNUnicodeString& path) {
    return path.ToUTF8();
}

// Closes a descriptor on scope exit without disturbing errno.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ < 0)
            return;
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports a failed close (a late write error on some file systems).
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies with read/write through one 1 MiB buffer.
bool CopyByBuffer(int in, int out) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBuffer]);
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    for (;;) {
        const ssize_t n = ::read(in, buffer.get(), kCopyBuffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!WriteAll(out, buffer.get(), static_cast<size_t>(n)))
            return false;
    }
}

// Copies in the kernel when the file systems allow it; falls back to the buffer loop when
// copy_file_range is unsupported for this pair of files before anything was copied.
bool CopyContents(int in, int out) {
    bool copiedSome = false;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyBuffer * 64, 0);
        if (n == 0)
            return true;
        if (n > 0) {
            copiedSome = true;
            continue;
        }
        if (errno == EINTR)
            continue;
        const bool unsupported = errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                                 errno == EOPNOTSUPP || errno == EPERM || errno == ETXTBSY;
        if (copiedSome || !unsupported)
            return false;
        return CopyByBuffer(in, out);
    }
}

} // namespace

long TYNFileStat64(const TYNUnicodeString& path, TYNStat64* stat, int /*flags*/) {
    if (stat == nullptr)
        return E_INVALIDARG;
    struct stat st {};
    if (::stat(Native(path).c_str(), &st) != 0)
        return E_FAIL;
    stat->size = static_cast<uint64_t>(st.st_size);
    stat->modified = static_cast<int64_t>(st.st_mtime);
    stat->isDirectory = S_ISDIR(st.st_mode);
    stat->isRegular = S_ISREG(st.st_mode);
    return S_OK;
}

long TYNFCopy(const TYNUnicodeString& source, const TYNUnicodeString& target, int /*flags*/) {
    Fd in(::open(Native(source).c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return E_FAIL;
    struct stat from {};
    if (::fstat(in.get(), &from) != 0)
        return E_FAIL;
    if (!S_ISREG(from.st_mode)) {
        errno = EISDIR;
        return E_FAIL;
    }
    const mode_t permissions = from.st_mode & 07777;
    // Opened without O_TRUNC: truncating first would destroy the source when both name one file.
    Fd out(::open(Native(target).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, permissions));
    if (out.get() < 0)
        return E_FAIL;
    struct stat to {};
    if (::fstat(out.get(), &to) != 0)
        return E_FAIL;
    if (to.st_dev == from.st_dev && to.st_ino == from.st_ino) {
        errno = EINVAL;
        return E_FAIL;
    }
    if (::ftruncate(out.get(), 0) != 0)
        return E_FAIL;
    if (!CopyContents(in.get(), out.get()))
        return E_FAIL;
    // The creation mode passed the umask and an existing target kept its own bits.
    if (::fchmod(out.get(), permissions) != 0)
        return E_FAIL;
    if (!out.Close())
        return E_FAIL;
    return S_OK;
}

long _TYNDeleteFile(const TYNUnicodeString& path) {
    return ::unlink(Native(path).c_str()) == 0 ? S_OK : E_FAIL;
}

long TYNDeleteDirectory(const TYNUnicodeString& path) {
    return ::rmdir(Native(path).c_str()) == 0 ? S_OK : E_FAIL;
}

long _TYNFileAccess(const TYNUnicodeString& path, int mode) {
    return ::access(Native(path).c_str(), mode) == 0 ? S_OK : E_FAIL;
}

long TYNCreateHardLink(const TYNUnicodeString& newName, const TYNUnicodeString& existing) {
    return ::link(Native(existing).c_str(), Native(newName).c_str()) == 0 ? S_OK : E_FAIL;
}

long TYNMoveFile(const TYNUnicodeString& source, const TYNUnicodeString& target) {
    const std::string from = Native(source);
    const std::string to = Native(target);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return S_OK;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return E_FAIL;
    // The file system cannot rename without replacing: link refuses an existing target too.
    if (::link(from.c_str(), to.c_str()) != 0)
        return E_FAIL;
    if (::unlink(from.c_str()) != 0) {
        const int saved = errno;
        ::unlink(to.c_str());
        errno = saved;
        return E_FAIL;
    }
    return S_OK;
}

long TYNReplaceFile(const TYNUnicodeString& source, const TYNUnicodeString& target) {
    const std::string from = Native(source);
    const std::string to = Native(target);
    struct stat st {};
    if (::stat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        (void)::chmod(from.c_str(), st.st_mode & 07777);
    return ::rename(from.c_str(), to.c_str()) == 0 ? S_OK : E_FAIL;
}

bool TYNPathExists(const TYNUnicodeString& path) {
    struct stat st {};
    return ::stat(Native(path).c_str(), &st) == 0;
}

int TYNMkdir(const TYNUnicodeString& path) {
    return ::mkdir(Native(path).c_str(), 0777) == 0 ? 0 : -1;
}

unsigned long TYNGetLastError() {
    return static_cast<unsigned long>(errno);
}

TYNUnicodeString TYNSystemErrorText(unsigned long error) {
    char text[256] = {};
    const char* reason = ::strerror_r(static_cast<int>(error), text, sizeof text);
    TYNUnicodeString words;
    if (reason == nullptr || words.BuildFromUTF8(reason, std::strlen(reason)) < 0)
        return TYNUnicodeString("error");
    return words;
}
