// MD5ILockBytes: a byte store that hashes every byte read or written through it.
//
// The first kPipelineThreshold bytes of a stream are only kept (copied). Once a stream is longer,
// they and the rest go through a TYNPLXMD5Pipeline: the caller copies the bytes into its ring, or
// lends the block they were written from (AdoptBlock), and goes on with the I/O while the
// pipeline's worker thread runs the digest. A stream that stays
// short is hashed from the kept bytes by GetCKSUM. Small files never pay for a thread; long ones
// hash alongside the reading and the sending, and the I/O thread (for the asynchronous client, the
// one thread of every transfer) hashes none of their bytes.
#include "MD5ILockBytes.h"

#include "TYNPLXClientErrors.h"
#include "TYNPLXMD5Digest.h"
#include "TYNPLXMD5Pipeline.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

constexpr uint64_t kPipelineThreshold = MD5ILockBytes::kHashedByWorkerAbove;
constexpr uint64_t kGrowToThresholdAbove = 64 * 1024;

} // namespace

MD5ILockBytes::MD5ILockBytes(TYNILockBytes2* inner) : TYNForwardingILockBytes2(inner), context_(nullptr) {
    // A digest is running from the start, so that a wrapper used without Open still hashes.
    plxmd5::StartDigest(context_);
}

MD5ILockBytes::~MD5ILockBytes() {
    // Stops the worker wherever the stream stands; what it still held is not needed any more.
    pipeline_.reset();
    std::free(adopted_.block);
    TYNMD5Free(context_);
}

void MD5ILockBytes::HashPassed(const void* bytes, uint32_t count) {
    if (count == 0)
        return;
    if (!pipeline_) {
        const uint64_t before = inlineBytes_;
        inlineBytes_ += count;
        if (inlineBytes_ <= kPipelineThreshold) {
            Keep(bytes, count);
            return;
        }
        if (before > kPipelineThreshold) {
            // No pipeline could be had: the digest stays inline.
            plxmd5::HashInto(context_, bytes, count);
            return;
        }
        // Once per digest, when the stream grows past the threshold; a pipeline that cannot start
        // leaves the digest inline. The kept bytes go to the worker as they are, not through the
        // ring.
        pipeline_ = TYNPLXMD5Pipeline::Start(context_, kept_);
        if (!pipeline_) {
            HashKept();
            plxmd5::HashInto(context_, bytes, count);
            return;
        }
        std::vector<unsigned char>().swap(kept_);
    }
    if (adopted_.block != nullptr && ExtendAdoptedRun(bytes, count))
        return;
    pipeline_->Append(bytes, count);
}

void MD5ILockBytes::Keep(const void* bytes, uint32_t count) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    try {
        // A stream that has grown past a few blocks is likely long: room for all that is kept,
        // at once, rather than doubling (and copying) on the way.
        if (kept_.size() + count > kept_.capacity() && kept_.size() + count > kGrowToThresholdAbove)
            kept_.reserve(kPipelineThreshold);
        kept_.insert(kept_.end(), from, from + count);
    } catch (const std::bad_alloc&) {
        // No memory to keep them: hash what was kept and these bytes now.
        HashKept();
        plxmd5::HashInto(context_, bytes, count);
    }
}

bool MD5ILockBytes::ExtendAdoptedRun(const void* bytes, uint32_t count) {
    const auto at = reinterpret_cast<uintptr_t>(bytes);
    const auto begin = reinterpret_cast<uintptr_t>(adopted_.block);
    const bool inside = at >= begin && count <= adopted_.size && at - begin <= adopted_.size - count;
    const bool continues =
        adopted_.runLength == 0 || at == reinterpret_cast<uintptr_t>(adopted_.run) + adopted_.runLength;
    if (!inside || !continues) {
        CopyAdoptedRun();
        return false;
    }
    if (adopted_.runLength == 0)
        adopted_.run = static_cast<const unsigned char*>(bytes);
    adopted_.runLength += count;
    return true;
}

void MD5ILockBytes::CopyAdoptedRun() {
    if (adopted_.runLength > 0 && pipeline_)
        pipeline_->Append(adopted_.run, adopted_.runLength);
    adopted_.run = nullptr;
    adopted_.runLength = 0;
}

void MD5ILockBytes::AdoptBlock(void* block, size_t size) {
    EndBlock();
    adopted_.block = static_cast<unsigned char*>(block);
    adopted_.size = block != nullptr ? size : 0;
}

void MD5ILockBytes::EndBlock() {
    if (adopted_.block == nullptr)
        return;
    if (adopted_.runLength > 0 && pipeline_)
        pipeline_->AppendAdopted(adopted_.block, adopted_.size, adopted_.run, adopted_.runLength);
    else
        std::free(adopted_.block);
    adopted_.block = nullptr;
    adopted_.size = 0;
    adopted_.run = nullptr;
    adopted_.runLength = 0;
}

void MD5ILockBytes::HashKept() {
    if (!kept_.empty())
        plxmd5::HashInto(context_, kept_.data(), static_cast<uint32_t>(kept_.size()));
    std::vector<unsigned char>().swap(kept_);
}

TYNUnicodeString MD5ILockBytes::FormatChecksum(const unsigned char digest[16]) {
    static const char hex[] = "0123456789abcdef";
    char text[5 + 32 + 1] = "{MD5}";
    for (int i = 0; i < 16; ++i) {
        text[5 + 2 * i] = hex[digest[i] >> 4];
        text[6 + 2 * i] = hex[digest[i] & 0x0F];
    }
    text[37] = '\0';
    return TYNUnicodeString(text);
}

long MD5ILockBytes::ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) {
    if (inner_ == nullptr)
        return E_FAIL;
    uint32_t count = 0;
    const long result = inner_->ReadAt(offset, buffer, length, &count);
    return HashTransferred(result, buffer, length, count, done);
}

long MD5ILockBytes::WriteAt(uint64_t offset, const void* data, uint32_t length, uint32_t* written) {
    if (inner_ == nullptr)
        return E_FAIL;
    uint32_t count = 0;
    const long result = inner_->WriteAt(offset, data, length, &count);
    return HashTransferred(result, data, length, count, written);
}

long MD5ILockBytes::HashTransferred(long result, const void* bytes, uint32_t length, uint32_t count,
                                    uint32_t* done) {
    if (done != nullptr)
        *done = count;
    if (result < 0 || count == TYN_DONE_UNKNOWN)
        return result;
    // Never hash past the caller's buffer, whatever the inner store reports.
    if (count > length)
        count = length;
    if (!finished_)
        HashPassed(bytes, count);
    return result;
}

long MD5ILockBytes::Open(uint32_t mode, uint32_t disposition, uint64_t size, void* result) {
    // A fresh digest for the bytes that pass from now on; a pipeline of the former digest is
    // stopped without waiting for it.
    finished_ = false;
    // The run of an adopted block belongs to the former digest; the block stays with its caller
    // until EndBlock.
    adopted_.run = nullptr;
    adopted_.runLength = 0;
    pipeline_.reset();
    inlineBytes_ = 0;
    std::vector<unsigned char>().swap(kept_);
    if (!plxmd5::StartDigest(context_))
        return E_OUTOFMEMORY;
    if (inner_ == nullptr)
        return E_FAIL;
    return inner_->Open(mode, disposition, size, result);
}

TYNUnicodeString MD5ILockBytes::GetCKSUM() {
    // The digest is finished once; a later call answers the same checksum. A digest that
    // failed gives an empty text, which matches no checksum.
    if (!finished_) {
        // Bytes written from a block not yet ended are hashed now (copied): the caller may still
        // read the block.
        CopyAdoptedRun();
        if (pipeline_) {
            context_ = pipeline_->Finish();
            pipeline_.reset();
        }
        HashKept();
        if (context_ == nullptr || !TYNMD5Final(context_, digest_)) {
            PLX_TRACE_ERROR("MD5ILockBytes::GetCKSUM no digest available");
            return TYNUnicodeString();
        }
        finished_ = true;
    }
    TYNUnicodeString checksum = FormatChecksum(digest_);
    PLX_TRACE_INFO("MD5ILockBytes::GetCKSUM returns %s cksum", UTF8(checksum));
    return checksum;
}
