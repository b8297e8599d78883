/// @file
/// Byte-store wrappers that compute an MD5 digest of the bytes passing through another store.
#pragma once

#include "TYNForwardingILockBytes2.h"
#include "TYNILockBytes2.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct TYNMD5Context;
class TYNPLXMD5Pipeline;

/// Hashes every byte read or written, in the order in which the bytes pass; GetCKSUM gives
/// "{MD5}" + 32 lower-case hex digits. Takes over the caller's reference to inner; every call but
/// ReadAt, WriteAt and Open goes straight to it.
class TYN_EXPORT MD5ILockBytes : public TYNForwardingILockBytes2<MD5ILockBytes> {
public:
    /// A stream longer than this is hashed by a worker thread of its own; GetCKSUM then waits for
    /// the worker to catch up with the last bytes.
    static constexpr uint64_t kHashedByWorkerAbove = 256 * 1024;

    explicit MD5ILockBytes(TYNILockBytes2* inner);
    MD5ILockBytes(const MD5ILockBytes&) = delete;
    MD5ILockBytes& operator=(const MD5ILockBytes&) = delete;

    long ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) override;
    long WriteAt(uint64_t offset, const void* data, uint32_t length, uint32_t* written) override;
    long Open(uint32_t mode, uint32_t disposition, uint64_t size, void* result) override;
    /// Finishes the digest (call once, after the last byte) and returns its checksum text.
    virtual TYNUnicodeString GetCKSUM();

    /// Takes over block (size bytes from malloc), in which the bytes of the writes that follow
    /// may lie, until EndBlock; the caller may go on reading it until then. Bytes written from the
    /// block, one right after the other, are hashed by the worker of a long stream where they are
    /// instead of being copied, and the block is freed once the worker has hashed them; any other
    /// bytes are hashed as usual. A block adopted before is ended first.
    void AdoptBlock(void* block, size_t size);
    /// The writes from the adopted block are over: the block goes to the worker with the bytes
    /// written from it, or is freed at once when none are left for the worker to hash.
    void EndBlock();

    /// "{MD5}" + hex of 16 digest bytes.
    static TYNUnicodeString FormatChecksum(const unsigned char digest[16]);

protected:
    ~MD5ILockBytes() override;

private:
    friend class TYNForwardingILockBytes2<MD5ILockBytes>; // the reference count

    /// What ReadAt and WriteAt do with the answer of the inner store: count bytes of the caller's
    /// length passed, result its result; passes count on through done and hashes the bytes.
    long HashTransferred(long result, const void* bytes, uint32_t length, uint32_t count, uint32_t* done);
    /// Adds bytes that passed to the digest. The first bytes of a stream are only kept; once the
    /// stream is longer, they and the rest go through the pipeline's worker thread, and a stream
    /// that stays short is hashed from what was kept when its checksum is asked for. The I/O
    /// thread hashes nothing of a long stream.
    void HashPassed(const void* bytes, uint32_t count);
    /// Keeps bytes of a stream still short enough to be hashed inline.
    void Keep(const void* bytes, uint32_t count);
    /// Hashes what was kept into the digest (inline) and forgets it.
    void HashKept();
    /// Takes bytes as (the continuation of) the run written from the adopted block; false when
    /// they are not in the block or do not continue the run, which then goes to the worker copied.
    bool ExtendAdoptedRun(const void* bytes, uint32_t count);
    /// Hands the run written from the adopted block to the worker, copied; the block stays.
    void CopyAdoptedRun();

    /// The inner store comes first, in the base.
    TYNMD5Context* context_; // null while the pipeline holds the digest, or once it failed
    uint32_t refCount_ = 1;
    unsigned char digest_[16] = {};
    bool finished_ = false;                       // GetCKSUM has finished the digest into digest_
    uint64_t inlineBytes_ = 0;                    // bytes passed since the digest started
    std::unique_ptr<TYNPLXMD5Pipeline> pipeline_; // hashes a long stream
    std::vector<unsigned char> kept_;             // bytes passed and not yet hashed, no pipeline
    struct {
        unsigned char* block = nullptr; // from AdoptBlock to EndBlock, owned here
        size_t size = 0;
        const unsigned char* run = nullptr; // bytes written from it, not yet hashed
        size_t runLength = 0;
    } adopted_;
};

/// Checks a stored document against the MD5 that its 64-byte header carries (bytes 36..39
/// "md5\0", bytes 40..55 the digest of everything from offset 64 on). Takes over the caller's
/// reference to inner; every call but Open and ReadAt goes straight to it.
class TYN_EXPORT TYNDOCMD5ILockBytes : public TYNForwardingILockBytes2<TYNDOCMD5ILockBytes> {
public:
    TYNDOCMD5ILockBytes(TYNILockBytes2* inner, const TYNUnicodeString& errorKey);
    TYNDOCMD5ILockBytes(const TYNDOCMD5ILockBytes&) = delete;
    TYNDOCMD5ILockBytes& operator=(const TYNDOCMD5ILockBytes&) = delete;

    long ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) override;
    long Open(uint32_t mode, uint32_t disposition, uint64_t size, void* result) override;
    /// S_OK when the document carries no digest or the digest matches; STG_E_DOCFILECORRUPT otherwise.
    virtual long MD5Check();

protected:
    ~TYNDOCMD5ILockBytes() override;

private:
    friend class TYNForwardingILockBytes2<TYNDOCMD5ILockBytes>; // the reference count

    /// The inner store comes first, in the base.
    TYNMD5Context* context_;
    unsigned char storedDigest_[16] = {};
    unsigned char headerHasMD5_ = 0;
    unsigned char header_[65] = {};
    TYNUnicodeString errorKey_;
    uint32_t refCount_ = 1;
    bool checked_ = false; // MD5Check has finished the digest; checkResult_ holds its answer
    long checkResult_ = S_OK;
};
