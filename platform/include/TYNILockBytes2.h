/// @file
/// Byte stores: the unit in which every file is read or written. Reference-counted, C-like
/// interface with HRESULT-style results.
#pragma once

#include "TYNUnicodeString.h"

#include <cstdint>
#include <memory>

/// Open modes.
constexpr uint32_t TYN_OPEN_READ_DENY_WRITE = 0x80008000u; // read; others may not write
constexpr uint32_t TYN_OPEN_READ_SHARED = 0x80008040u;     // read; others may write
constexpr uint32_t TYN_OPEN_WRITE_CREATE = 0x80008001u;    // write, creating or truncating
constexpr uint32_t TYN_OPEN_SHARE_WRITE_BIT = 0x40u;
constexpr uint32_t TYN_DISPOSITION_OPEN = 1;
constexpr uint32_t TYN_DISPOSITION_CREATE = 2;
/// Stat flag: without the name.
constexpr uint32_t TYN_STATFLAG_NONAME = 1;
/// ReadAt/WriteAt may report this count for "unknown"; the MD5 wrappers then hash nothing.
constexpr uint32_t TYN_DONE_UNKNOWN = 0xFFFFFFFFu;

/// Failures of the file-backed store (HRESULT-style storage codes; all negative).
constexpr int32_t TYN_STG_E_FILENOTFOUND = static_cast<int32_t>(0x80030002u);
constexpr int32_t TYN_STG_E_ACCESSDENIED = static_cast<int32_t>(0x80030005u);
constexpr int32_t TYN_STG_E_WRITEFAULT = static_cast<int32_t>(0x8003001Du);
constexpr int32_t TYN_STG_E_READFAULT = static_cast<int32_t>(0x8003001Eu);
constexpr int32_t TYN_STG_E_SHAREVIOLATION = static_cast<int32_t>(0x80030020u);
constexpr int32_t TYN_STG_E_LOCKVIOLATION = static_cast<int32_t>(0x80030021u);
constexpr int32_t TYN_STG_E_MEDIUMFULL = static_cast<int32_t>(0x80030070u);
// A file read by a store changed (or was replaced) since the store opened it.
constexpr int32_t TYN_STG_E_NOTCURRENT = static_cast<int32_t>(0x80030101u);

struct TYNSTATSTG {
    uint64_t size = 0;
    int64_t modified = 0;
};

class TYN_EXPORT TYNILockBytes2 {
public:
    virtual long QueryInterface(const void* iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    /// Fills the whole block when it lies inside the store's size; *done receives the count.
    virtual long ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) = 0;
    /// Writes everything; *written receives the count.
    virtual long WriteAt(uint64_t offset, const void* data, uint32_t length, uint32_t* written) = 0;
    virtual long Flush() = 0;
    virtual long SetSize(uint64_t size) = 0;
    virtual long LockRegion(uint64_t offset, uint64_t length, uint32_t lockType) = 0;
    virtual long UnlockRegion(uint64_t offset, uint64_t length, uint32_t lockType) = 0;
    virtual long Stat(TYNSTATSTG* stat, uint32_t flags) = 0;
    virtual long Open(uint32_t mode, uint32_t disposition, uint64_t size, void* result) = 0;
    virtual long Close(uint32_t flags) = 0;
    /// After Close: drops what the store still holds (never deletes the file).
    virtual long Purge() = 0;

protected:
    virtual ~TYNILockBytes2() = default;
};

/// Optional capability of a store whose written content becomes the target's content only when
/// the writer says so. Asked for with QueryInterface(TYN_IID_ILockBytes2Commit, &p); the answer
/// is borrowed (no reference is added) and lives as long as the store. A store without it takes
/// its content as it is written.
extern TYN_EXPORT const char TYN_IID_ILockBytes2Commit[];

/// Told, on the thread that commits, that the content of the store registered under slot became
/// its target's. Shared, so that it lives as long as the last store that may tell it.
class TYN_EXPORT TYNILockBytes2CommitListener {
public:
    virtual ~TYNILockBytes2CommitListener() = default;
    virtual void Committed(uint32_t slot) = 0;
};

class TYN_EXPORT TYNILockBytes2Commit {
public:
    /// After the last write: makes the content the target's (closing the store first when it is
    /// still open). The previous content of the target stays until this succeeds.
    virtual long Commit() = 0;
    /// Drops the written content; the target keeps what it had. Nothing to drop is success.
    virtual long Discard() = 0;
    /// The path the content is meant for, and the operating system's error number of the last
    /// failed operation (0 when none failed), for messages that name both.
    virtual TYNUnicodeString TargetPath() const = 0;
    virtual int LastOsError() const = 0;
    /// True once Commit has succeeded.
    virtual bool Committed() const = 0;
    /// The listener that a successful Commit tells (with slot); replaces an earlier one.
    virtual void SetCommitListener(std::shared_ptr<TYNILockBytes2CommitListener> listener, uint32_t slot) = 0;

protected:
    ~TYNILockBytes2Commit() = default;
};

/// Optional capability of a store that reads a file: the file's identity (device and inode),
/// size, modification and change times are taken when the store opens it for reading; a ReadAt
/// that reaches the end of the file as it was then, or falls short of it, first checks them
/// again and fails with TYN_STG_E_NOTCURRENT when the file changed or its name now leads to
/// another file. Asked for with QueryInterface(TYN_IID_ILockBytes2Source, &p); borrowed as the
/// commit capability is.
extern TYN_EXPORT const char TYN_IID_ILockBytes2Source[];

class TYN_EXPORT TYNILockBytes2Source {
public:
    /// True while the store is open for reading and its file is as it was opened.
    virtual bool Unchanged() = 0;
    /// The file's size when it was opened (0 when not open for reading).
    virtual uint64_t OpenedSize() const = 0;
    /// The path of the file, for messages.
    virtual TYNUnicodeString SourcePath() const = 0;

protected:
    ~TYNILockBytes2Source() = default;
};

/// A file-backed store for path, not yet opened (one reference, released with Release).
/// Opened for writing, it gathers writes that continue each other into runs of at most
/// TYN_FILE_WRITE_BEHIND_BYTES and writes a run out before any operation that could tell the
/// difference (ReadAt, Stat, SetSize, Flush, Close, a write elsewhere); a failed write-out is
/// the result of the operation that caused it. Writes of that size or more are not gathered, nor
/// are writes of a quarter of it or more while no run is held.
constexpr uint32_t TYN_FILE_WRITE_BEHIND_BYTES = 256u * 1024u;
///
/// flags TYN_FILE_STORE_STAGED: a write-create Open writes a temporary file beside path (same
/// directory, so the same file system) and leaves path as it is; the store then offers
/// TYNILockBytes2Commit, whose Commit renames the temporary over path. A store released without
/// Commit removes its temporary. Other opens behave as without the flag.
constexpr int TYN_FILE_STORE_STAGED = 1;
TYN_EXPORT long TYNCreateFileILockBytes2(const TYNUnicodeString& path, TYNILockBytes2** store, int flags);
TYN_EXPORT long TYNCreateFileILockBytes2(const char16_t* path, TYNILockBytes2** store, int flags);

/// RAII holder of one store reference.
class TYNILockBytes2Ref {
public:
    TYNILockBytes2Ref() = default;
    explicit TYNILockBytes2Ref(TYNILockBytes2* p) : p_(p) {}
    ~TYNILockBytes2Ref() { reset(); }
    TYNILockBytes2Ref(const TYNILockBytes2Ref&) = delete;
    TYNILockBytes2Ref& operator=(const TYNILockBytes2Ref&) = delete;
    TYNILockBytes2* get() const { return p_; }
    TYNILockBytes2* operator->() const { return p_; }
    TYNILockBytes2** out() {
        reset();
        return &p_;
    }
    TYNILockBytes2* release() {
        auto* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(TYNILockBytes2* p = nullptr) {
        if (p_)
            p_->Release();
        p_ = p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    TYNILockBytes2* p_ = nullptr;
};
