// TYNDOCMD5ILockBytes: checks a stored document against the MD5 carried by its 64-byte header.
//
// Header: bytes 36..39 hold "md5" and a zero byte when the document carries a digest, bytes
// 40..55 the MD5 of every byte from offset 64 to the end. Open reads the header straight from
// the inner store; the reads that follow must cover the document once, in order, from any
// offset up to 64, and the part of each block at offset 64 or later is hashed.
#include "MD5ILockBytes.h"

#include "TYNPLXClientErrors.h"
#include "TYNPLXMD5Digest.h"

#include <cinttypes>
#include <cstring>

namespace {

constexpr uint32_t kHeaderSize = 64;
constexpr size_t kMarkerAt = 36;
constexpr size_t kDigestAt = 40;
constexpr unsigned char kMarker[4] = {'m', 'd', '5', '\0'};

} // namespace

TYNDOCMD5ILockBytes::TYNDOCMD5ILockBytes(TYNILockBytes2* inner, const TYNUnicodeString& errorKey)
    : TYNForwardingILockBytes2(inner), context_(nullptr), errorKey_(errorKey) {
    plxmd5::StartDigest(context_);
}

TYNDOCMD5ILockBytes::~TYNDOCMD5ILockBytes() {
    TYNMD5Free(context_);
}

long TYNDOCMD5ILockBytes::Open(uint32_t mode, uint32_t disposition, uint64_t size, void* result) {
    headerHasMD5_ = 0;
    checked_ = false;
    checkResult_ = S_OK;
    if (!plxmd5::StartDigest(context_))
        return E_OUTOFMEMORY;
    if (inner_ == nullptr)
        return E_FAIL;

    long opened = inner_->Open(mode, disposition, size, result);
    // A store that did not open is not read.
    if (opened < 0)
        return opened;

    TYNSTATSTG stat;
    long hr = inner_->Stat(&stat, TYN_STATFLAG_NONAME);
    if (hr < 0)
        return hr;

    std::memset(header_, 0, sizeof(header_));
    std::memset(storedDigest_, 0, sizeof(storedDigest_));
    // A store of 64 bytes or less carries no document after its header: it is not examined.
    uint32_t have = stat.size > kHeaderSize ? 0 : kHeaderSize;
    while (have < kHeaderSize) {
        uint32_t done = 0;
        hr = inner_->ReadAt(have, header_ + have, kHeaderSize - have, &done);
        if (hr < 0)
            return TYNPLXClientErrors::addErrorMsg(hr, errorKey_,
                                                   "TYNDOCMD5ILockBytes::Open ILB2 ReadAt failed !");
        if (done == 0)
            return TYNPLXClientErrors::addErrorMsg(E_FAIL, errorKey_,
                                                   "TYNDOCMD5ILockBytes::Open ILB2 ReadAt read 0 len");
        // A count past the request (or "unknown") cannot be trusted to have filled the header.
        if (done > kHeaderSize - have)
            return TYNPLXClientErrors::addErrorMsg(E_FAIL, errorKey_,
                                                   "TYNDOCMD5ILockBytes::Open ILB2 ReadAt failed !");
        have += done;
    }

    if (std::memcmp(header_ + kMarkerAt, kMarker, sizeof(kMarker)) != 0) {
        PLX_TRACE_INFO("TYNDOCMD5ILockBytes::Open: no MD5 in document header");
        return opened;
    }
    std::memcpy(storedDigest_, header_ + kDigestAt, sizeof(storedDigest_));
    headerHasMD5_ = 1;
    PLX_TRACE_INFO("TYNDOCMD5ILockBytes::Open  %s", UTF8(MD5ILockBytes::FormatChecksum(storedDigest_)));
    return opened;
}

long TYNDOCMD5ILockBytes::ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) {
    if (inner_ == nullptr)
        return E_FAIL;
    uint32_t count = 0;
    long hr = inner_->ReadAt(offset, buffer, length, &count);
    if (done != nullptr)
        *done = count;
    if (hr < 0 || !headerHasMD5_)
        return hr;

    PLX_TRACE_INFO("DOCMD5 ReadAt: offset: %" PRIu64, offset);
    PLX_TRACE_INFO("DOCMD5 ReadAt: LengthToRead: %u", length);
    PLX_TRACE_INFO("DOCMD5 ReadAt: LengthRead: %u", count);
    if (count == TYN_DONE_UNKNOWN)
        return hr;
    if (count > length)
        count = length; // never hash past the caller's buffer
    if (offset >= kHeaderSize || offset + count > kHeaderSize) {
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        uint32_t skip = 0;
        if (offset < kHeaderSize) {
            skip = kHeaderSize - static_cast<uint32_t>(offset);
            PLX_TRACE_INFO("DOCMD5 ReadAt: offset in buffer: %d", static_cast<int>(skip));
            PLX_TRACE_INFO("DOCMD5 ReadAt: len: %d", static_cast<int>(count - skip));
        }
        if (!checked_)
            plxmd5::HashInto(context_, bytes + skip, count - skip);
        PLX_TRACE_INFO("MD5_Update");
    }
    return hr;
}

long TYNDOCMD5ILockBytes::MD5Check() {
    if (!headerHasMD5_) {
        PLX_TRACE_INFO("TYNDOCMD5ILockBytes::MD5Check DOCCKSum not computed");
        return S_OK;
    }
    if (checked_)
        return checkResult_; // the digest is finished once

    unsigned char digest[16] = {};
    checked_ = true;
    if (context_ == nullptr || !TYNMD5Final(context_, digest)) {
        // Without a digest the document cannot be vouched for.
        TYNPLXClientTracing::PLXprint("ERROR", "TYNDOCMD5ILockBytes::MD5Check no digest available");
        checkResult_ = E_FAIL;
        return checkResult_;
    }
    TYNUnicodeString computed = MD5ILockBytes::FormatChecksum(digest);
    PLX_TRACE_INFO("TYNDOCMD5ILockBytes::MD5Check returns %s cksum", UTF8(computed));
    if (std::memcmp(digest, storedDigest_, sizeof(digest)) == 0) {
        checkResult_ = S_OK;
        return checkResult_;
    }
    TYNPLXClientTracing::PLXprint("ERROR", "TYNDOCMD5ILockBytes::MD5Check Invalid MD5 Checksum %s",
                                  UTF8(computed));
    checkResult_ = STG_E_DOCFILECORRUPT;
    return checkResult_;
}
