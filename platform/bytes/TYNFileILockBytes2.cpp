// File-backed byte store: the write-behind run, the store's own state and the commit protocol,
// the same on every OS. The calls into the operating system are TYNFileNative.h's, implemented
// by TYNFileILockBytes2_posix.cpp (descriptors) and TYNFileILockBytes2_win32.cpp (handles).
//
// Open modes (the low two bits give the access, bit 0x40 allows other writers):
//   0x80008000  read; others should not write. Windows forbids it with the share mode. POSIX
//               cannot forbid another process to write a file, so the store takes an advisory
//               OFD read lock over the whole file: writers that take write locks (another store
//               opened for writing with a lock, or any cooperating program) are kept out, and a
//               file already write-locked by someone else refuses to open. Programs that ignore
//               locks can still write.
//   0x80008040  read, sharing allowed: no lock.
//   0x80008001  write; with disposition 2 the file is created (mode 0666 under the umask) or
//               truncated, with disposition 1 an existing file is opened as it is.
// Sizes and offsets are 64-bit; reads and writes are positioned and loop over short transfers.
//
// Write-behind: a store opened for writing gathers writes that continue each other into one run
// of at most kRunCapacity bytes (allocated on the first small write, or taken from the
// one buffer a closed store of the same thread left behind) and hands the run to the
// kernel in one positioned write, so a body written in small blocks costs one system call per run rather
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
// directory that is not the target (tynfile::Staging: on POSIX an unnamed O_TMPFILE file or a
// temporary ".<name>.<pid>-<random>.part"; on Windows a hidden temporary of that name that deletes
// itself unless committed; the name cut so that the whole fits one directory entry,
// TYNTemporaryFileName). Commit gives the content the target's name, replacing an existing
// target in one step; Discard, and the last Release without Commit, drop it. Commit is durable
// unless the operation's TYNDirectorySync says otherwise: the content is forced to the disk
// before it takes the name, and the directory after (at once, or once at the end of that
// operation). Only a regular file or a name not yet taken is staged: a device or a pipe is
// written in place. Close keeps the temporary's handle when the staging owns it, until Commit or
// Discard.
//
// Reading (TYNILockBytes2Source): the file's identity, size, modification and change times are
// taken at Open; a read that reaches the end of the file as opened checks them again, so that a
// file changed while it was read is never passed on as a mix of two versions.
#include "TYNILockBytes2.h"

#include "TYNFileCommit.h"
#include "TYNFileNative.h"
#include "TYNSystem.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>

const char TYN_IID_ILockBytes2Commit[] = "TYNILockBytes2Commit";
const char TYN_IID_ILockBytes2Source[] = "TYNILockBytes2Source";

namespace tynfile {

namespace {

// The separators of a native path: a backslash is one only where it is the native separator.
constexpr const char* kSeparators = TYN_PATH_SEPARATORS;

} // namespace

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of(kSeparators);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string TemporaryName(const std::string& finalPath, const void* salt, int attempt) {
    static std::atomic<uint64_t> sequence{0};
    std::mt19937_64 random(
        static_cast<uint64_t>(TYNGetPid()) * 0x9e3779b97f4a7c15ull ^ reinterpret_cast<uintptr_t>(salt) ^
        (sequence.fetch_add(1) << 20) ^ static_cast<uint64_t>(attempt) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    constexpr uint64_t kRadix = sizeof(kDigits) - 1;
    constexpr int kSuffixLength = 10;
    std::string suffix;
    uint64_t bits = random();
    for (int i = 0; i < kSuffixLength; ++i, bits /= kRadix)
        suffix += kDigits[bits % kRadix];
    const size_t slash = finalPath.find_last_of(kSeparators);
    const std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    // The process id lets a later clean-up tell the leftover of a killed process.
    return DirectoryOf(finalPath) + TYNTemporaryFileName(name, std::to_string(TYNGetPid()) + "-" + suffix);
}

} // namespace tynfile

namespace {

using tynfile::Handle;
using tynfile::kNoHandle;

constexpr uint32_t kAccessMask = 0x3u;
constexpr uint32_t kAccessRead = 0x0u;
constexpr uint32_t kAccessWrite = 0x1u;
constexpr uint32_t kAccessReadWrite = 0x2u;

// Windows-style lock types of LockRegion.
constexpr uint32_t kLockExclusive = 2;

// Largest run of continuing writes held back before it goes to the file in one write.
constexpr size_t kRunCapacity = TYN_FILE_WRITE_BEHIND_BYTES;
// Smallest write that goes straight to the file when no run is held.
constexpr size_t kDirectWriteBytes = kRunCapacity / 4;

class FileILockBytes2 final : public TYNILockBytes2,
                              public TYNILockBytes2Commit,
                              public TYNILockBytes2Source {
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
        if (iid != nullptr && std::strcmp(static_cast<const char*>(iid), TYN_IID_ILockBytes2Source) == 0) {
            *object = static_cast<TYNILockBytes2Source*>(this);
            return S_OK;
        }
        return E_NOTIMPL;
    }

    long Commit() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handle_ != kNoHandle) {
            const long flushed = WriteOutAndClose();
            if (flushed < 0) {
                staging_.Discard();
                return flushed;
            }
        }
        if (direct_) { // written in place: nothing to rename
            MarkCommitted();
            return S_OK;
        }
        if (!staging_.Active())
            return E_FAIL; // nothing staged, or already committed
        // Durable by default: the content reaches the disk before it takes the target's name.
        TYNDirectorySync* batch = TYNDirectorySync::Current();
        const bool durable = batch == nullptr || batch->Durable();
        int error = 0;
        long result = durable ? staging_.SyncData(&error) : S_OK;
        if (result >= 0)
            result = staging_.Commit(&error);
        if (result < 0) {
            staging_.Discard();
            lastError_ = error;
            return result;
        }
        NoteNamed(batch, durable);
        MarkCommitted();
        return S_OK;
    }

    long Discard() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handle_ != kNoHandle)
            CloseDescriptor();
        staging_.Discard();
        return S_OK;
    }

    TYNUnicodeString TargetPath() const override {
        TYNUnicodeString path;
        if (path.BuildFromUTF8(path_.data(), path_.size()) < 0)
            path = TYNUnicodeString(path_.c_str());
        return path;
    }

    int LastOsError() const override { return lastError_.load(std::memory_order_relaxed); }

    bool Unchanged() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return handle_ != kNoHandle && readOpened_ && SourceUnchanged();
    }

    uint64_t OpenedSize() const override { return readOpened_ ? opened_.size : 0; }

    TYNUnicodeString SourcePath() const override { return TargetPath(); }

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
        if (handle_ == kNoHandle)
            return E_FAIL;
        if (buffer == nullptr && length > 0)
            return E_INVALIDARG;
        if (offset > static_cast<uint64_t>(INT64_MAX))
            return E_INVALIDARG;
        long flushed = WriteOutRun();
        if (flushed < 0)
            return flushed;
        uint32_t total = 0;
        const long result =
            tynfile::ReadAt(handle_, static_cast<unsigned char*>(buffer), length, offset, &total);
        if (done)
            *done = total;
        if (result < 0)
            return result;
        // The last bytes of the file as opened, or fewer than asked for: the file must still be
        // the one opened, or the bytes read may mix two versions of it.
        const bool reachesEnd = total < length || offset + total >= opened_.size;
        if (readOpened_ && reachesEnd && !SourceUnchanged())
            return TYN_STG_E_NOTCURRENT;
        return S_OK;
    }

    // Accepts the bytes into the run when they continue it and fit, otherwise writes the run
    // out first. A write-out that fails makes this call fail before it accepted anything
    // (*written = 0); an accepted write answers all its bytes.
    long WriteAt(uint64_t offset, const void* data, uint32_t length, uint32_t* written) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (written)
            *written = 0;
        if (handle_ == kNoHandle || !writable_)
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
            run_ = TakeSpareRun();
            if (!run_)
                run_.reset(new (std::nothrow) unsigned char[kRunCapacity]);
        }
        if (large || !run_) { // large, or no memory for a run: straight to the file
            size_t done = 0;
            long result = tynfile::WriteAt(handle_, bytes, length, offset, &done, &osError_);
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
    // the disk: a transfer of many files would otherwise wait for the disk once per file.
    long Flush() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handle_ == kNoHandle)
            return E_FAIL;
        return WriteOutRun();
    }

    long SetSize(uint64_t size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handle_ == kNoHandle || !writable_)
            return E_FAIL;
        if (size > static_cast<uint64_t>(INT64_MAX))
            return E_INVALIDARG;
        long flushed = WriteOutRun();
        if (flushed < 0)
            return flushed;
        return tynfile::SetSize(handle_, size);
    }

    // Byte-range locks owned by this store's handle (advisory on POSIX, mandatory on Windows).
    // An exclusive lock needs a store opened for writing; any other type takes a shared lock.
    long LockRegion(uint64_t offset, uint64_t length, uint32_t lockType) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool exclusive = (lockType & kLockExclusive) != 0;
        if (exclusive && !writable_)
            return TYN_STG_E_ACCESSDENIED;
        return LockHeld(exclusive ? tynfile::LockKind::Exclusive : tynfile::LockKind::Shared, offset, length);
    }

    long UnlockRegion(uint64_t offset, uint64_t length, uint32_t /*lockType*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return LockHeld(tynfile::LockKind::Unlock, offset, length);
    }

    long Stat(TYNSTATSTG* stat, uint32_t /*flags*/) override {
        if (stat == nullptr)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex_);
        long flushed = WriteOutRun();
        if (flushed < 0)
            return flushed;
        return handle_ != kNoHandle ? tynfile::StatHandle(handle_, stat) : tynfile::StatPath(path_, stat);
    }

    long Open(uint32_t mode, uint32_t disposition, uint64_t /*size*/, void* /*result*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handle_ != kNoHandle)
            return E_FAIL; // already open
        uint32_t access = mode & kAccessMask;
        if (access != kAccessRead && access != kAccessWrite && access != kAccessReadWrite)
            return E_INVALIDARG;
        bool forWriting = access != kAccessRead;
        const bool create = disposition == TYN_DISPOSITION_CREATE;
        if (create) {
            if (!forWriting)
                return E_INVALIDARG; // creating a file only to read it is a caller error
        } else if (disposition != TYN_DISPOSITION_OPEN) {
            return E_INVALIDARG;
        }

        if (staged_ && forWriting && create) {
            ForgetStaging();
            bool stages = false;
            int error = 0;
            Handle handle = kNoHandle;
            const long staged = staging_.Open(path_, &handle, &stages, &error);
            if (stages) {
                if (staged < 0) {
                    lastError_ = error;
                    return staged;
                }
                handle_ = handle;
                writable_ = true;
                return S_OK;
            }
        }
        direct_ = forWriting;
        const tynfile::Access native = access == kAccessRead    ? tynfile::Access::Read
                                       : access == kAccessWrite ? tynfile::Access::Write
                                                                : tynfile::Access::ReadWrite;
        const bool denyWrite = !forWriting && (mode & TYN_OPEN_SHARE_WRITE_BIT) == 0;
        int error = 0;
        Handle handle = kNoHandle;
        const long opened = tynfile::OpenInPlace(path_, native, denyWrite, create, &handle, &error);
        if (opened < 0) {
            if (error != 0)
                lastError_ = error;
            return opened;
        }
        handle_ = handle;
        writable_ = forWriting;
        // A regular file opened for reading remembers its state, to tell a change while it is read.
        readOpened_ = !forWriting && tynfile::StateOfHandle(handle_, &opened_) >= 0 && opened_.regular;
        return S_OK;
    }

    // Writes the run out and closes the handle (which also drops its locks); a failed write-out
    // is the result, after the handle was closed all the same. Closing a closed store does
    // nothing.
    long Close(uint32_t /*flags*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handle_ == kNoHandle)
            return S_OK;
        const long flushed = WriteOutRun();
        const Handle handle = CloseState();
        if (staging_.Owns(handle))
            return flushed; // the temporary lives on its handle until Commit
        const bool closed = tynfile::Close(handle);
        if (flushed < 0)
            return flushed;
        return closed ? S_OK : TYN_STG_E_WRITEFAULT;
    }

    // Releases whatever the store still holds, writing out a run first as an unbuffered store
    // would already have done. The file itself always stays.
    long Purge() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handle_ == kNoHandle)
            return S_OK;
        return WriteOutAndClose();
    }

private:
    ~FileILockBytes2() override {
        if (handle_ != kNoHandle) {
            WriteOutRun(); // nobody is left to hear of a failure
            if (!staging_.Owns(handle_))
                tynfile::Close(handle_);
        }
        // The staging's destructor drops a temporary never committed: the target keeps its content.
    }

    // Drops what an earlier staging left and starts a new one, not yet committed.
    void ForgetStaging() {
        staging_.Discard();
        direct_ = false;
        committed_.store(false, std::memory_order_release);
    }

    // The content has the target's name: its directory is synced now, or by the batch of the
    // operation at its end.
    void NoteNamed(TYNDirectorySync* batch, bool durable) const {
        const std::string& finalPath = staging_.FinalPath();
        TYNNoteCommitStep(TYNCommitStep::Rename, finalPath);
        if (!durable)
            return;
        if (batch != nullptr)
            batch->AddDirectoryOf(finalPath);
        else
            (void)TYNSyncDirectory(tynfile::DirectoryOf(finalPath)); // the file is delivered either way
    }

    // Whether the open file and the file its path names are both as the file was opened.
    bool SourceUnchanged() const {
        tynfile::FileState now;
        tynfile::FileState named;
        return tynfile::StateOfHandle(handle_, &now) >= 0 && tynfile::StateOfPath(path_, &named) >= 0 &&
               now == opened_ && named == opened_;
    }

    void MarkCommitted() {
        committed_.store(true, std::memory_order_release);
        if (listener_)
            listener_->Committed(listenerSlot_);
    }

#if defined(_WIN32)
    // No spare is kept on Windows: a thread-local object with a destructor is not safe with
    // MinGW-w64's emulated thread-local storage (at a thread's end the storage may be freed before
    // the destructor runs, which then frees a pointer read from freed memory).
    static std::unique_ptr<unsigned char[]> TakeSpareRun() {
        return nullptr;
    }
    static void KeepSpareRun(std::unique_ptr<unsigned char[]>& run) {
        run.reset();
    }
#else
    static std::unique_ptr<unsigned char[]>& SpareRun() {
        thread_local std::unique_ptr<unsigned char[]> spare;
        return spare;
    }
    static std::unique_ptr<unsigned char[]> TakeSpareRun() {
        return std::move(SpareRun());
    }
    static void KeepSpareRun(std::unique_ptr<unsigned char[]>& run) {
        if (run && !SpareRun())
            SpareRun() = std::move(run);
    }
#endif

    // Writes the run to the file. Bytes that could not be written stay as the run.
    long WriteOutRun() {
        if (runLength_ == 0)
            return S_OK;
        size_t done = 0;
        const long result = tynfile::WriteAt(handle_, run_.get(), runLength_, runOffset_, &done, &osError_);
        if (result < 0)
            lastError_ = osError_;
        if (done > 0 && done < runLength_)
            std::memmove(run_.get(), run_.get() + done, runLength_ - done);
        runOffset_ += done;
        runLength_ -= done;
        return result;
    }

    // Forgets the handle, the access and the run; returns the handle to close.
    Handle CloseState() {
        const Handle handle = handle_;
        handle_ = kNoHandle;
        writable_ = false;
        readOpened_ = false;
        // The buffer waits for the next store of this thread: a transfer of many files then
        // allocates it once instead of once per file.
        KeepSpareRun(run_);
        run_.reset();
        runLength_ = 0;
        runOffset_ = 0;
        return handle;
    }

    // Forgets the handle (see CloseState) and closes it, unless the staging owns it: that one
    // lives on until Commit or Discard.
    void CloseDescriptor() {
        const Handle handle = CloseState();
        if (!staging_.Owns(handle))
            tynfile::Close(handle);
    }

    // Writes the run out, then closes as CloseDescriptor does; answers the write-out's result.
    long WriteOutAndClose() {
        const long flushed = WriteOutRun();
        CloseDescriptor();
        return flushed;
    }

    long LockHeld(tynfile::LockKind kind, uint64_t offset, uint64_t length) {
        if (handle_ == kNoHandle)
            return E_FAIL;
        if (offset > static_cast<uint64_t>(INT64_MAX))
            return E_INVALIDARG;
        return tynfile::Lock(handle_, kind, offset, length);
    }

    std::string path_;
    const bool staged_;
    bool direct_ = false; // staged store opened in place (not a regular file)
    tynfile::Staging staging_;
    int osError_ = 0;
    std::atomic<int> lastError_{0};
    std::atomic<bool> committed_{false};
    std::shared_ptr<TYNILockBytes2CommitListener> listener_;
    uint32_t listenerSlot_ = 0;
    std::mutex mutex_;
    Handle handle_ = kNoHandle;
    bool writable_ = false;
    bool readOpened_ = false; // opened for reading: opened_ holds the file's state then
    tynfile::FileState opened_;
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
