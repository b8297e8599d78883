// MD5ILockBytes: a byte store that hashes every byte read or written through it.
//
// The first bytes of a stream are hashed inline, on the caller's thread. Once a stream is longer
// than kPipelineThreshold, the rest goes through a TYNPLXMD5Pipeline: the caller copies the bytes
// into its ring and goes on with the I/O while the pipeline's worker thread runs the digest. Small
// files never pay for a thread; long ones hash alongside the reading and the sending.
#include "MD5ILockBytes.h"

#include "TYNPLXClientErrors.h"
#include "TYNPLXMD5Digest.h"
#include "TYNPLXMD5Pipeline.h"

#include <openssl/evp.h>

#include <cstdio>

namespace {

constexpr uint64_t kPipelineThreshold = 1024 * 1024;

}  // namespace

MD5ILockBytes::MD5ILockBytes(TYNILockBytes2* inner) : inner_(inner), context_(nullptr)
{
    // A digest is running from the start, so that a wrapper used without Open still hashes.
    plxmd5::StartDigest(context_);
}

MD5ILockBytes::~MD5ILockBytes()
{
    // Stops the worker wherever the stream stands; what it still held is not needed any more.
    pipeline_.reset();
    if (inner_ != nullptr) inner_->Release();
    EVP_MD_CTX_free(context_);
}

void MD5ILockBytes::HashPassed(const void* bytes, uint32_t count)
{
    if (count == 0) return;
    if (pipeline_) {
        pipeline_->Append(bytes, count);
        return;
    }
    plxmd5::HashInto(context_, bytes, count);
    uint64_t before = inlineBytes_;
    inlineBytes_ += count;
    // Once per digest, when the stream grows past the threshold; a pipeline that cannot start
    // leaves the digest inline.
    if (before <= kPipelineThreshold && inlineBytes_ > kPipelineThreshold) pipeline_ = TYNPLXMD5Pipeline::Start(context_);
}

TYNUnicodeString MD5ILockBytes::FormatChecksum(const unsigned char digest[16])
{
    static const char hex[] = "0123456789abcdef";
    char text[5 + 32 + 1] = "{MD5}";
    for (int i = 0; i < 16; ++i) {
        text[5 + 2 * i] = hex[digest[i] >> 4];
        text[6 + 2 * i] = hex[digest[i] & 0x0F];
    }
    text[37] = '\0';
    return TYNUnicodeString(text);
}

long MD5ILockBytes::QueryInterface(const void* iid, void** object)
{
    if (inner_ == nullptr) return E_FAIL;
    return inner_->QueryInterface(iid, object);
}

uint32_t MD5ILockBytes::AddRef() { return ++refCount_; }

uint32_t MD5ILockBytes::Release()
{
    if (--refCount_ == 0) {
        delete this;
        return 0;
    }
    return refCount_;
}

long MD5ILockBytes::ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done)
{
    if (inner_ == nullptr) return E_FAIL;
    uint32_t count = 0;
    long hr = inner_->ReadAt(offset, buffer, length, &count);
    if (done != nullptr) *done = count;
    if (hr < 0 || count == TYN_DONE_UNKNOWN) return hr;
    // Never hash past the caller's buffer, whatever the inner store reports.
    if (count > length) count = length;
    if (!finished_) HashPassed(buffer, count);
    return hr;
}

long MD5ILockBytes::WriteAt(uint64_t offset, const void* data, uint32_t length, uint32_t* written)
{
    if (inner_ == nullptr) return E_FAIL;
    uint32_t count = 0;
    long hr = inner_->WriteAt(offset, data, length, &count);
    if (written != nullptr) *written = count;
    if (hr < 0 || count == TYN_DONE_UNKNOWN) return hr;
    if (count > length) count = length;
    if (!finished_) HashPassed(data, count);
    return hr;
}

long MD5ILockBytes::Flush() { return inner_ != nullptr ? inner_->Flush() : E_FAIL; }

long MD5ILockBytes::SetSize(uint64_t size) { return inner_ != nullptr ? inner_->SetSize(size) : E_FAIL; }

long MD5ILockBytes::LockRegion(uint64_t offset, uint64_t length, uint32_t lockType)
{
    return inner_ != nullptr ? inner_->LockRegion(offset, length, lockType) : E_FAIL;
}

long MD5ILockBytes::UnlockRegion(uint64_t offset, uint64_t length, uint32_t lockType)
{
    return inner_ != nullptr ? inner_->UnlockRegion(offset, length, lockType) : E_FAIL;
}

long MD5ILockBytes::Stat(TYNSTATSTG* stat, uint32_t flags)
{
    return inner_ != nullptr ? inner_->Stat(stat, flags) : E_FAIL;
}

long MD5ILockBytes::Open(uint32_t mode, uint32_t disposition, uint64_t size, void* result)
{
    // A fresh digest for the bytes that pass from now on; a pipeline of the former digest is
    // stopped without waiting for it.
    finished_ = false;
    pipeline_.reset();
    inlineBytes_ = 0;
    if (!plxmd5::StartDigest(context_)) return E_OUTOFMEMORY;
    if (inner_ == nullptr) return E_FAIL;
    return inner_->Open(mode, disposition, size, result);
}

long MD5ILockBytes::Close(uint32_t flags) { return inner_ != nullptr ? inner_->Close(flags) : E_FAIL; }

long MD5ILockBytes::Purge() { return inner_ != nullptr ? inner_->Purge() : E_FAIL; }

TYNUnicodeString MD5ILockBytes::GetCKSUM()
{
    // The digest is finished once; a later call answers the same checksum. A digest that
    // failed gives an empty text, which matches no checksum.
    if (!finished_) {
        if (pipeline_) {
            context_ = pipeline_->Finish();
            pipeline_.reset();
        }
        unsigned int size = 0;
        if (context_ == nullptr || EVP_DigestFinal_ex(context_, digest_, &size) != 1 || size != 16) {
            PLX_TRACE_ERROR("MD5ILockBytes::GetCKSUM no digest available");
            return TYNUnicodeString();
        }
        finished_ = true;
    }
    TYNUnicodeString checksum = FormatChecksum(digest_);
    PLX_TRACE_INFO("MD5ILockBytes::GetCKSUM returns %s cksum", UTF8(checksum));
    return checksum;
}
