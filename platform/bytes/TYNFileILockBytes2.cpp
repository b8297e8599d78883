// File-backed byte store over POSIX descriptors.
//
// Open modes (the low two bits give the access, bit 0x40 allows other writers):
//   0x80008000  read; others should not write. POSIX cannot forbid another process to write a
//               file, so the store takes an advisory OFD read lock over the whole file: writers
//               that take write locks (another store opened for writing with a lock, or any
//               cooperating program) are kept out, and a file already write-locked by someone
//               else refuses to open. Programs that ignore locks can still write.
//   0x80008040  read, sharing allowed: no lock.
//   0x80008001  write; with disposition 2 the file is created (mode 0666 under the umask) or
//               truncated, with disposition 1 an existing file is opened as it is.
// Sizes and offsets are 64-bit; reads and writes loop over short transfers and EINTR.
//
// Write-behind: a store opened for writing gathers writes that continue each other into one run
// of at most kRunCapacity bytes (allocated on the first small write, or taken from the
// one buffer a closed store of the same thread left behind) and hands the run to the
// kernel in one pwrite, so a body written in small blocks costs one system call per run rather
// than one per block. The run is written out before anything that could see the file differ from
// an unbuffered store: a write elsewhere, a write that does not fit, ReadAt, Stat, SetSize,
// Flush, Close, Purge and the last Release. A write-out that fails keeps the bytes it could not
// write as the run (a later write-out tries them again) and its failure is the result of the
// operation that asked for it; Close reports it too, then drops the run with the descriptor.
// Writes of kRunCapacity bytes or more go straight to the file, and so do writes of
// kDirectWriteBytes or more while no run is held: a block that large costs one system call of its
// own, and copying it into the run would cost more than that call. Calls may come from several
// threads; a mutex keeps the run and the descriptor consistent.
//
// Staged stores (TYN_FILE_STORE_STAGED): a write-create Open makes a file in the target's
// directory that is not the target: preferably an unnamed one (O_TMPFILE, named through
// /proc/self/fd only at Commit, so that not even a dying process leaves it behind), otherwise a
// temporary ".<name>.<random>.part". Its mode is 0666 under the umask or, when the target exists,
// the target's mode; an existing target that this process may not write refuses the open as an
// unstaged store would. A symbolic link as target stages beside the file it points to, so the
// link stays a link. Commit gives the content the target's name: a link to the free name, or a
// rename over the existing target (atomic within one directory); Discard, and the last Release
// without Commit, drop it. Only a regular file or a name not yet taken is staged: a device or a
// pipe is written in place. Close keeps an unnamed file's descriptor until Commit or Discard.
#include "TYNILockBytes2.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

const char TYN_IID_ILockBytes2Commit[] = "TYNILockBytes2Commit";

namespace {

constexpr uint32_t kAccessMask = 0x3u;
constexpr uint32_t kAccessRead = 0x0u;
constexpr uint32_t kAccessWrite = 0x1u;
constexpr uint32_t kAccessReadWrite = 0x2u;

// Windows-style lock types of LockRegion.
constexpr uint32_t kLockExclusive = 2;

// Mode of a file the store creates (under the umask), and the bits of a mode that it copies.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 07777;

// Largest run of continuing writes held back before it goes to the file in one pwrite.
constexpr size_t kRunCapacity = TYN_FILE_WRITE_BEHIND_BYTES;
// Smallest write that goes straight to the file when no run is held.
constexpr size_t kDirectWriteBytes = kRunCapacity / 4;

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

// Fresh temporary names tried before a staged open or commit gives up (each one taken already).
constexpr int kTemporaryNameAttempts = 100;

// The directory part of path with its closing '/', or empty for a bare name.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int64_t ModifiedSeconds(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// Writes length bytes at offset, looping over short writes and EINTR; *done receives the count
// written, also on failure.
long WriteFully(int fd, const unsigned char* bytes, size_t length, uint64_t offset, size_t* done,
                int* osError) {
    size_t total = 0;
    long result = S_OK;
    while (total < length) {
        ssize_t n = ::pwrite(fd, bytes + total, length - total, static_cast<off_t>(offset + total));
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

class FileILockBytes2 final : public TYNILockBytes2, public TYNILockBytes2Commit {
public:
    FileILockBytes2(std::string path, bool staged) : path_(std::move(path)), staged_(staged) {}

    long QueryInterface(const void* iid, void** object) override {
        if (object == nullptr)
            return E_INVALIDARG;
        *object = nullptr;
        if (staged_ && iid != nullptr &&
            std::strcmp(static_cast<const char*>(iid), TYN_IID_ILockBytes2Commit) == 0) {
            *object = static_cast<TYNILockBytes2Commit*>(this);
            return S_OK;
        }
        return E_NOTIMPL;
    }

    long Commit() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) {
            const long flushed = WriteOutAndClose();
            if (flushed < 0) {
                CloseUnnamed();
                RemoveTemp();
                return flushed;
            }
        }
        if (direct_) { // written in place: nothing to rename
            MarkCommitted();
            return S_OK;
        }
        if (unnamedFd_ >= 0) {
            // An unnamed file gets its name now: the target's name when it is free, otherwise a
            // temporary name that is then renamed over the target.
            const std::string self = "/proc/self/fd/" + std::to_string(unnamedFd_);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, finalPath_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                CloseUnnamed();
                MarkCommitted();
                return S_OK;
            }
            int error = errno;
            if (error == EEXIST) {
                std::string temp;
                error = LinkUnderTemporaryName(self, &temp);
                if (error == 0)
                    tempPath_ = std::move(temp);
            }
            CloseUnnamed();
            if (error != 0) {
                lastError_ = error;
                const long result = ResultFromErrno(error);
                return result < 0 ? result : E_FAIL;
            }
        }
        if (tempPath_.empty())
            return E_FAIL; // nothing staged, or already committed
        if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
            lastError_ = errno;
            const long result = ResultFromErrno(errno);
            RemoveTemp();
            return result < 0 ? result : E_FAIL;
        }
        tempPath_.clear();
        MarkCommitted();
        return S_OK;
    }

    long Discard() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0)
            CloseDescriptor();
        CloseUnnamed();
        RemoveTemp();
        return S_OK;
    }

    TYNUnicodeString TargetPath() const override {
        TYNUnicodeString path;
        if (path.BuildFromUTF8(path_.data(), path_.size()) < 0)
            path = TYNUnicodeString(path_.c_str());
        return path;
    }

    int LastOsError() const override { return lastError_.load(std::memory_order_relaxed); }

    bool Committed() const override { return committed_.load(std::memory_order_acquire); }

    void SetCommitListener(std::shared_ptr<TYNILockBytes2CommitListener> listener, uint32_t slot) override {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_ = std::move(listener);
        listenerSlot_ = slot;
    }

    uint32_t AddRef() override { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }

    uint32_t Release() override {
        uint32_t left = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }

    long ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done)
            *done = 0;
        if (fd_ < 0)
            return E_FAIL;
        if (buffer == nullptr && length > 0)
            return E_INVALIDARG;
        if (offset > static_cast<uint64_t>(INT64_MAX))
            return E_INVALIDARG;
        long flushed = WriteOutRun();
        if (flushed < 0)
            return flushed;
        auto* bytes = static_cast<unsigned char*>(buffer);
        uint32_t total = 0;
        while (total < length) {
            uint64_t at = offset + total;
            if (at > static_cast<uint64_t>(INT64_MAX))
                break;
            ssize_t n = ::pread(fd_, bytes + total, length - total, static_cast<off_t>(at));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (done)
                    *done = total;
                return TYN_STG_E_READFAULT;
            }
            if (n == 0)
                break; // end of file
            total += static_cast<uint32_t>(n);
        }
        if (done)
            *done = total;
        return S_OK;
    }

    // Accepts the bytes into the run when they continue it and fit, otherwise writes the run
    // out first. A write-out that fails makes this call fail before it accepted anything
    // (*written = 0); an accepted write answers all its bytes.
    long WriteAt(uint64_t offset, const void* data, uint32_t length, uint32_t* written) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (written)
            *written = 0;
        if (fd_ < 0 || !writable_)
            return E_FAIL;
        if (data == nullptr && length > 0)
            return E_INVALIDARG;
        if (offset > static_cast<uint64_t>(INT64_MAX) - length)
            return E_INVALIDARG;
        if (length == 0)
            return S_OK;
        const auto* bytes = static_cast<const unsigned char*>(data);

        const bool continuesRun = runLength_ > 0 && offset == runOffset_ + runLength_;
        if (runLength_ > 0 && (!continuesRun || length > kRunCapacity - runLength_)) {
            long flushed = WriteOutRun();
            if (flushed < 0)
                return flushed;
        }
        const bool large = length >= kRunCapacity || (length >= kDirectWriteBytes && runLength_ == 0);
        if (!large && !run_) {
            run_ = std::move(SpareRun());
            if (!run_)
                run_.reset(new (std::nothrow) unsigned char[kRunCapacity]);
        }
        if (large || !run_) { // large, or no memory for a run: straight to the file
            size_t done = 0;
            long result = WriteFully(fd_, bytes, length, offset, &done, &osError_);
            if (result < 0)
                lastError_ = osError_;
            if (written)
                *written = static_cast<uint32_t>(done);
            return result;
        }
        if (runLength_ == 0)
            runOffset_ = offset;
        std::memcpy(run_.get() + runLength_, bytes, length);
        runLength_ += length;
        if (written)
            *written = length;
        return S_OK;
    }

    // Hands the run to the kernel, which is what Flush promises. It does not force the bytes to
    // the disk (no fsync): a transfer of many files would otherwise wait for the disk once per
    // file.
    long Flush() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0)
            return E_FAIL;
        return WriteOutRun();
    }

    long SetSize(uint64_t size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0 || !writable_)
            return E_FAIL;
        if (size > static_cast<uint64_t>(INT64_MAX))
            return E_INVALIDARG;
        long flushed = WriteOutRun();
        if (flushed < 0)
            return flushed;
        while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            if (errno == EINTR)
                continue;
            return ResultFromErrno(errno);
        }
        return S_OK;
    }

    // Advisory byte-range locks (OFD locks, owned by this store's descriptor). An exclusive
    // lock needs a store opened for writing; any other type takes a shared lock.
    long LockRegion(uint64_t offset, uint64_t length, uint32_t lockType) override {
        std::lock_guard<std::mutex> lock(mutex_);
        short type = (lockType & kLockExclusive) ? F_WRLCK : F_RDLCK;
        if (type == F_WRLCK && !writable_)
            return TYN_STG_E_ACCESSDENIED;
        return SetLock(type, offset, length);
    }

    long UnlockRegion(uint64_t offset, uint64_t length, uint32_t /*lockType*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return SetLock(F_UNLCK, offset, length);
    }

    long Stat(TYNSTATSTG* stat, uint32_t /*flags*/) override {
        if (stat == nullptr)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex_);
        long flushed = WriteOutRun();
        if (flushed < 0)
            return flushed;
        struct stat st {};
        int rc = fd_ >= 0 ? ::fstat(fd_, &st) : ::stat(path_.c_str(), &st);
        if (rc != 0)
            return ResultFromErrno(errno);
        stat->size = static_cast<uint64_t>(st.st_size);
        stat->modified = ModifiedSeconds(st);
        return S_OK;
    }

    long Open(uint32_t mode, uint32_t disposition, uint64_t /*size*/, void* /*result*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0)
            return E_FAIL; // already open
        uint32_t access = mode & kAccessMask;
        if (access != kAccessRead && access != kAccessWrite && access != kAccessReadWrite)
            return E_INVALIDARG;
        bool forWriting = access != kAccessRead;
        int flags = O_CLOEXEC;
        if (disposition == TYN_DISPOSITION_CREATE) {
            if (!forWriting)
                return E_INVALIDARG; // creating a file only to read it is a caller error
            flags |= O_CREAT | O_TRUNC;
        } else if (disposition != TYN_DISPOSITION_OPEN) {
            return E_INVALIDARG;
        }

        TargetState target;
        if (staged_ && forWriting && disposition == TYN_DISPOSITION_CREATE && StagesHere(&target)) {
            long staged = OpenStaged(target);
            if (staged < 0)
                return staged;
            writable_ = true;
            return S_OK;
        }
        direct_ = forWriting;
        return OpenInPlace(mode, access, flags);
    }

    // Writes the run out and closes the descriptor (which also drops its locks); a failed
    // write-out is the result, after the descriptor was closed all the same. Closing a closed
    // store does nothing.
    long Close(uint32_t /*flags*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0)
            return S_OK;
        const long flushed = WriteOutRun();
        const int fd = CloseState();
        if (fd == unnamedFd_)
            return flushed; // the unnamed file lives on its descriptor until Commit
        // POSIX leaves the descriptor state unspecified after EINTR; Linux always closes it,
        // so close is never retried.
        const bool closed = ::close(fd) == 0 || errno == EINTR;
        if (flushed < 0)
            return flushed;
        return closed ? S_OK : TYN_STG_E_WRITEFAULT;
    }

    // Releases whatever the store still holds, writing out a run first as an unbuffered store
    // would already have done. The file itself always stays.
    long Purge() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0)
            return S_OK;
        return WriteOutAndClose();
    }

private:
    ~FileILockBytes2() override {
        if (fd_ >= 0) {
            WriteOutRun(); // nobody is left to hear of a failure
            if (fd_ != unnamedFd_)
                ::close(fd_);
        }
        CloseUnnamed();
        RemoveTemp(); // never committed: the target keeps its content
    }

    // Only a regular file (or a name that does not exist yet) is replaced by a rename; anything
    // else - a device, a pipe - is written in place as an unstaged store would.
    // Answers the target's state in *target (exists false when the name is free).
    struct TargetState {
        bool exists = false;
        mode_t mode = 0;
    };
    bool StagesHere(TargetState* target) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0)
            return errno == ENOENT; // a dangling link stages too
        if (!S_ISREG(st.st_mode))
            return false;
        target->exists = true;
        target->mode = st.st_mode & kPermissionBits;
        return true;
    }

    // Opens the file itself: for reading (under the deny-write lock unless others may write) or
    // for writing. Sets fd_.
    long OpenInPlace(uint32_t mode, uint32_t access, int flags) {
        const bool forWriting = access != kAccessRead;
        int fd = -1;
        if (forWriting) {
            // Read access too, so that a store being written can be read back; a file that may
            // only be written is still opened for writing.
            fd = OpenRetrying(flags | O_RDWR);
            if (fd < 0 && errno == EACCES && access == kAccessWrite)
                fd = OpenRetrying(flags | O_WRONLY);
        } else {
            fd = OpenRetrying(flags | O_RDONLY);
        }
        if (fd < 0) {
            lastError_ = errno;
            return ResultFromErrno(errno);
        }

        struct stat st {};
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            ::close(fd);
            return E_INVALIDARG;
        }

        if (!forWriting && (mode & TYN_OPEN_SHARE_WRITE_BIT) == 0) {
            long locked = LockWholeFile(fd);
            if (locked < 0) {
                ::close(fd);
                return locked;
            }
        }
        fd_ = fd;
        writable_ = forWriting;
        return S_OK;
    }

    // Creates the temporary beside the target (see the file comment). Sets fd_.
    long OpenStaged(const TargetState& target) {
        ForgetStaging();
        finalPath_ = path_;
        if (target.exists) {
            const long resolved = ResolveExistingTarget();
            if (resolved < 0)
                return resolved;
        }
        // Preferably a file without a name, so that nothing is left even when the process dies;
        // it is named at Commit through /proc/self/fd. Where the file system or /proc cannot do
        // that, a named temporary.
        if (UnnamedFilesWork()) {
            bool unsupported = false;
            const long unnamed = OpenUnnamedTemporary(target, &unsupported);
            if (!unsupported)
                return unnamed;
        }
        return OpenNamedTemporary(target);
    }

    // Drops what an earlier staging left and starts a new one, not yet committed.
    void ForgetStaging() {
        CloseUnnamed();
        RemoveTemp();
        direct_ = false;
        committed_.store(false, std::memory_order_release);
    }

    // Only an existing target can be a link worth resolving; a name without a file is created
    // where it is. A target that this process may not write refuses the open.
    long ResolveExistingTarget() {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char* resolved = ::realpath(path_.c_str(), nullptr);
            if (resolved != nullptr) {
                finalPath_ = resolved;
                std::free(resolved);
            }
        }
        if (::access(finalPath_.c_str(), W_OK) != 0) {
            lastError_ = errno;
            return ResultFromErrno(errno);
        }
        return S_OK;
    }

    // An O_TMPFILE file in the final path's directory. *unsupported answers true when this file
    // system cannot make one, so that the caller falls back to a named temporary.
    long OpenUnnamedTemporary(const TargetState& target, bool* unsupported) {
        const std::string directory = DirectoryOf(finalPath_);
        int fd;
        do {
            fd = ::open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC,
                        kNewFileMode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
                *unsupported = true;
                return E_FAIL;
            }
            lastError_ = errno;
            return ResultFromErrno(errno);
        }
        if (target.exists)
            (void)::fchmod(fd, target.mode);
        unnamedFd_ = fd;
        fd_ = fd;
        return S_OK;
    }

    // A fresh ".<name>.<random>.part" beside the final path, created exclusively.
    long OpenNamedTemporary(const TargetState& target) {
        for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
            std::string temp = TemporaryName(attempt);
            int fd;
            do {
                fd = ::open(temp.c_str(), O_CLOEXEC | O_RDWR | O_CREAT | O_EXCL, kNewFileMode);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0 && errno == EEXIST)
                continue;
            if (fd < 0) {
                lastError_ = errno;
                return ResultFromErrno(errno);
            }
            if (target.exists)
                (void)::fchmod(fd, target.mode);
            tempPath_ = std::move(temp);
            fd_ = fd;
            return S_OK;
        }
        lastError_ = EEXIST;
        return E_FAIL;
    }

    // ".<name>.<random>.part" in the final path's directory. Names need only differ, not be
    // secret: the creation (O_EXCL, link) refuses an existing name.
    std::string TemporaryName(int attempt) const {
        static std::atomic<uint64_t> sequence{0};
        std::mt19937_64 random(
            static_cast<uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ull ^ reinterpret_cast<uintptr_t>(this) ^
            (sequence.fetch_add(1) << 20) ^ static_cast<uint64_t>(attempt) ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        constexpr uint64_t kRadix = sizeof(kDigits) - 1;
        constexpr int kSuffixLength = 10;
        std::string suffix;
        uint64_t bits = random();
        for (int i = 0; i < kSuffixLength; ++i, bits /= kRadix)
            suffix += kDigits[bits % kRadix];
        const size_t slash = finalPath_.rfind('/');
        const std::string name = slash == std::string::npos ? finalPath_ : finalPath_.substr(slash + 1);
        return DirectoryOf(finalPath_) + "." + name + "." + suffix + ".part";
    }

    void MarkCommitted() {
        committed_.store(true, std::memory_order_release);
        if (listener_)
            listener_->Committed(listenerSlot_);
    }

    static std::unique_ptr<unsigned char[]>& SpareRun() {
        thread_local std::unique_ptr<unsigned char[]> spare;
        return spare;
    }

    static bool UnnamedFilesWork() {
        static const bool works = ::access("/proc/self/fd", X_OK) == 0;
        return works;
    }

    void CloseUnnamed() {
        if (unnamedFd_ < 0)
            return;
        if (fd_ == unnamedFd_)
            CloseState();
        ::close(unnamedFd_);
        unnamedFd_ = -1;
    }

    // Links the unnamed file (self) under a fresh temporary name beside the target; 0 or errno.
    int LinkUnderTemporaryName(const std::string& self, std::string* temp) {
        for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
            *temp = TemporaryName(attempt);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp->c_str(), AT_SYMLINK_FOLLOW) == 0)
                return 0;
            if (errno != EEXIST)
                return errno;
        }
        return EEXIST;
    }

    void RemoveTemp() {
        if (tempPath_.empty())
            return;
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }

    // Writes the run to the file. Bytes that could not be written stay as the run.
    long WriteOutRun() {
        if (runLength_ == 0)
            return S_OK;
        size_t done = 0;
        const long result = WriteFully(fd_, run_.get(), runLength_, runOffset_, &done, &osError_);
        if (result < 0)
            lastError_ = osError_;
        if (done > 0 && done < runLength_)
            std::memmove(run_.get(), run_.get() + done, runLength_ - done);
        runOffset_ += done;
        runLength_ -= done;
        return result;
    }

    // Forgets the descriptor, the access and the run; returns the descriptor to close.
    int CloseState() {
        const int fd = fd_;
        fd_ = -1;
        writable_ = false;
        // The buffer waits for the next store of this thread: a transfer of many files then
        // allocates it once instead of once per file.
        if (run_ && !SpareRun())
            SpareRun() = std::move(run_);
        run_.reset();
        runLength_ = 0;
        runOffset_ = 0;
        return fd;
    }

    // Forgets the descriptor (see CloseState) and closes it, unless it is the unnamed file's,
    // which lives on until Commit or Discard.
    void CloseDescriptor() {
        const int fd = CloseState();
        if (fd != unnamedFd_)
            ::close(fd);
    }

    // Writes the run out, then closes as CloseDescriptor does; answers the write-out's result.
    long WriteOutAndClose() {
        const long flushed = WriteOutRun();
        CloseDescriptor();
        return flushed;
    }

    int OpenRetrying(int flags) const {
        for (;;) {
            int fd = ::open(path_.c_str(), flags, kNewFileMode);
            if (fd >= 0 || errno != EINTR)
                return fd;
        }
    }

    // The advisory guard of the deny-write mode: a shared OFD lock over the whole file. A file
    // system without OFD locks leaves the file unguarded rather than unreadable.
    static long LockWholeFile(int fd) {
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

    long SetLock(short type, uint64_t offset, uint64_t length) {
        if (fd_ < 0)
            return E_FAIL;
        if (offset > static_cast<uint64_t>(INT64_MAX))
            return E_INVALIDARG;
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(offset);
        // A range reaching past what off_t can express means "to the end" (length 0).
        lock.l_len = length > static_cast<uint64_t>(INT64_MAX) - offset ? 0 : static_cast<off_t>(length);
        while (::fcntl(fd_, F_OFD_SETLK, &lock) != 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EACCES)
                return TYN_STG_E_LOCKVIOLATION;
            return ResultFromErrno(errno);
        }
        return S_OK;
    }

    std::string path_;
    const bool staged_;
    bool direct_ = false;   // staged store opened in place (not a regular file)
    std::string finalPath_; // staged: where Commit puts the content
    std::string tempPath_;  // staged: the temporary, until committed or removed
    int unnamedFd_ = -1;    // staged: the unnamed file (O_TMPFILE) until Commit, Discard or the end
    int osError_ = 0;
    std::atomic<int> lastError_{0};
    std::atomic<bool> committed_{false};
    std::shared_ptr<TYNILockBytes2CommitListener> listener_;
    uint32_t listenerSlot_ = 0;
    std::mutex mutex_;
    int fd_ = -1;
    bool writable_ = false;
    // Write-behind run: runLength_ bytes for the file at runOffset_.
    std::unique_ptr<unsigned char[]> run_;
    uint64_t runOffset_ = 0;
    size_t runLength_ = 0;
    std::atomic<uint32_t> refCount_{1};
};

} // namespace

long TYNCreateFileILockBytes2(const TYNUnicodeString& path, TYNILockBytes2** store, int flags) {
    if (store == nullptr)
        return E_INVALIDARG;
    *store = nullptr;
    if (path.IsEmpty())
        return E_INVALIDARG;
    std::string native = path.ToUTF8();
    if (native.find('\0') != std::string::npos)
        return E_INVALIDARG;
    auto* created =
        new (std::nothrow) FileILockBytes2(std::move(native), (flags & TYN_FILE_STORE_STAGED) != 0);
    if (created == nullptr)
        return E_OUTOFMEMORY;
    *store = created;
    return S_OK;
}

long TYNCreateFileILockBytes2(const char16_t* path, TYNILockBytes2** store, int flags) {
    if (store == nullptr)
        return E_INVALIDARG;
    *store = nullptr;
    if (path == nullptr)
        return E_INVALIDARG;
    return TYNCreateFileILockBytes2(TYNUnicodeString(path), store, flags);
}
