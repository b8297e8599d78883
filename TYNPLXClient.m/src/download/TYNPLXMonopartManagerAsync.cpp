// The single-part body manager: exactly the announced content goes into the store, what
// follows is the checksum footer; at the end the length, the footer's digest or the zip
// archive's end record are checked, and only then is the file committed. Any other ending
// discards what was written (the target handle does that when the manager goes).
#include "TYNPLXMonopartManagerAsync.h"

#include "MD5ILockBytes.h"
#include "TYNPLXBodyManagerHelpers.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXTargetStore.h"

#include <cinttypes>
#include <cstring>
#include <new>

namespace {
namespace Helpers = TYNPLXBodyManagerHelpers;
// A zip archive's end record starts with these bytes. _verify compares them with the front of the
// kept tail, so the record must begin exactly kZipTailSize bytes before the end of what was
// received.
constexpr unsigned char kZipEndSignature[4] = {'P', 'K', 5, 6};
constexpr long kChecksumTextLength = 37; // "{MD5}" + 32 hex digits
// Gives WriteAll a valid address when read is called with a null block, as can happen for the
// empty block that ends the body.
char gNoBytes[1] = {0};
} // namespace

TYNPLXMonopartManagerAsync::TYNPLXMonopartManagerAsync(uint64_t expectedLength, TYNUnicodeString fileName,
                                                       TYNILockBytes2* store, TYNIPLXClientMonitorTS* monitor,
                                                       unsigned char checksum, TYNUnicodeString name, int zip,
                                                       TYNPLXClientTracing* statistics)
    : TYNPLXManagerAsync(monitor, checksum, std::move(name), statistics), _expectedLength(expectedLength),
      _target(new (std::nothrow) TYNPLXTargetStore()), _fileName(std::move(fileName)), _zip(zip),
      _zipTail(new unsigned char[kZipTailSize]()) {
    // The manager owns the caller's reference from here on. With false no digest wrapper is made,
    // so a digest exists only if the store already is an MD5ILockBytes. When the target could not
    // be allocated, the reference is released here or it would leak.
    if (_target != nullptr)
        _target->adopt(store, false);
    else if (store != nullptr)
        store->Release();
}

TYNPLXMonopartManagerAsync::~TYNPLXMonopartManagerAsync() {
    delete _target;
    delete[] _zipTail;
}

// The state is derived on each call rather than stored. With 10 bytes expected, 4 written gives
// Content and 10 written gives Footer; an expected length of 0 starts in Footer. Once the target
// has been reset or committed it holds no store, and the answer is Done.
TYNPLXMonopartManagerAsync::State TYNPLXMonopartManagerAsync::_state() const {
    if (_target == nullptr || !*_target)
        return State::Done;
    return _written < _expectedLength ? State::Content : State::Footer;
}

// Takes one block per call; an empty block marks the end of the body and leads to _finish. In the
// Content state even that empty block passes through _writeContent first, with nothing to write.
long TYNPLXMonopartManagerAsync::read(char* data, unsigned int length) {
    if (_monitor == nullptr)
        return E_FAIL;
    long result = 0;
    switch (_state()) {
    case State::Done:
        return _fail(" : failure : ILockByte is NULL", E_FAIL);
    case State::Content: {
        unsigned int used = 0;
        result = _writeContent(data, length, used);
        if (TYNFailed(result))
            return result;
        // Whatever follows the content in this block already belongs to the footer.
        if (_written == _expectedLength) {
            // With 10 bytes expected and 8 already written, a block of 5 gives used = 2, and its
            // last 3 bytes go to the footer.
            const long kept = _keepFooter(data + used, length - used);
            if (TYNFailed(kept))
                return kept;
        }
        break;
    }
    case State::Footer: {
        const long kept = _keepFooter(data, length);
        if (TYNFailed(kept))
            return kept;
        break;
    }
    }
    if (length == 0)
        return _finish();
    if (_zip)
        _keepZipTail(data, length);
    return result;
}

long TYNPLXMonopartManagerAsync::_writeContent(const char* data, unsigned int length, unsigned int& used) {
    const uint64_t missing = _expectedLength - _written;
    // The smaller of the two always fits 32 bits because length does, even when the missing part
    // is larger than 4 GB.
    const uint32_t n = static_cast<uint32_t>(length < missing ? length : missing);
    long written = 0;
    if (!Helpers::WriteAll(*_target->get(), _written, data != nullptr ? data : gNoBytes, n, _statistics,
                           written)) {
        const long code = _fail(" : Error when writing ILB2", written);
        _failWhy();
        return code;
    }
    // Doubles as the offset of the next write, so it advances only after the whole piece was
    // written.
    _written += n;
    used = n;
    const long progress = _monitor->Progress(n);
    if (TYNFailed(progress))
        PLX_TRACE_WARNING("TYNPLXClient Monitor Error with error code 0x%x (may be user cancel request)",
                          static_cast<unsigned>(progress));
    return progress;
}

long TYNPLXMonopartManagerAsync::_keepFooter(const char* data, unsigned int length) {
    if (length == 0)
        return 0;
    // The footer may arrive over several blocks and is only parsed at the end, so the limit
    // applies to the sum. With the 4096 bytes of the message, 4000 saved bytes plus a block of 100
    // are refused.
    if (_savedLength + length > _saveBufferCapacity)
        return _fail(" : failure : footer too big > 4096 bytes", E_FAIL);
    std::memcpy(_saveBuffer + _savedLength, data, length);
    _savedLength += length;
    return 0;
}

// Keeps the last kZipTailSize bytes received, however the blocks are cut. For a tail of 8 bytes, a
// block of 3 would shift bytes 3 to 7 to the front and fill the last 3 places. The tail starts
// zeroed, so a shorter stream leaves zeros in front.
void TYNPLXMonopartManagerAsync::_keepZipTail(const char* data, unsigned int length) {
    if (length >= kZipTailSize) {
        std::memcpy(_zipTail, data + length - kZipTailSize, kZipTailSize);
        return;
    }
    // Source and destination overlap, which memmove allows and memcpy does not.
    std::memmove(_zipTail, _zipTail + length, kZipTailSize - length);
    std::memcpy(_zipTail + kZipTailSize - length, data, length);
}

long TYNPLXMonopartManagerAsync::_finish() {
    PLX_TRACE_INFO("TYNPLXMonopartManagerAsync::read %s : PLX AsyncClient downloaded %" PRIu64, UTF8(_name),
                   _written);
    // Only missing data can show up here, since _writeContent stops at the expected length and
    // anything beyond it is treated as footer.
    if (_expectedLength != kUnknownLength && _expectedLength != _written)
        return _fail(" : Inconsistency between content length and data size", E_FAIL);

    const long flushed = (*_target)->Flush();
    if (TYNFailed(flushed)) {
        const long code = _fail(" : Error when flushing ILB2", flushed);
        _failWhy();
        // Must come after _failWhy, because reset drops the commit capability that can name the
        // reason. It also makes the state Done, so a later read fails instead of writing on.
        _target->reset();
        return code;
    }
    const long closed = _target->close();
    TYNUnicodeString computed;
    // The digest may be asked for only once and only after the close, so it is taken here and
    // handed to _verify.
    if (_checksum && TYNSucceeded(closed))
        computed = _target->digest();
    if (TYNFailed(closed)) {
        _fail(" : Error when closing ILB2", E_FAIL);
        _failWhy();
        _target->reset();
        return E_FAIL;
    }
    // From here on the store is closed; what follows decides between commit and discard.
    const long verdict = _verify(computed);
    if (TYNFailed(verdict)) {
        _target->reset();
        return verdict;
    }
    const long committed = _target->commit();
    if (TYNFailed(committed)) {
        // commit has already released the store, but it saved its reason first, so _failWhy can
        // still report it.
        _fail(" : Error when committing ILB2", committed);
        _failWhy();
        return committed;
    }
    if (_statistics)
        _statistics->setSize(_written);
    // Reached only after a successful commit, so the monitor never hears of a finished file whose
    // content was dropped.
    _monitor->EndFile();
    return closed;
}

long TYNPLXMonopartManagerAsync::_verify(const TYNUnicodeString& computed) {
    if (_checksum) {
        const long verified = _verifyFooter(computed);
        if (TYNFailed(verified))
            return verified;
    }
    if (_zip && std::memcmp(_zipTail, kZipEndSignature, sizeof kZipEndSignature) != 0)
        return _fail(" : Invalid End of Zip", E_FAIL);
    return 0;
}

// The extra line of a failed write, flush, close or commit: which file, and why.
void TYNPLXMonopartManagerAsync::_failWhy() {
    Helpers::PushStoreFailure(_monitor, _target, _fileName, _name + " : ");
}

// The footer names "checksumfooter"; the 37 characters after the next line feed are the digest.
// A footer that ends before them holds no digest.
long TYNPLXMonopartManagerAsync::_verifyFooter(const TYNUnicodeString& computed) {
    TYNUnicodeString footer;
    if (TYNFailed(Helpers::BuildFromUTF8(*_monitor, _name, footer, "readCkSum", _saveBuffer, _savedLength)))
        return E_FAIL;
    const long word = footer.SearchSubString("checksumfooter", 0, TYNUnicodeString::SearchForwardNoCase);
    // The search starts at the word, so line feeds before it don't count. For a footer starting
    // with "checksumfooter\r\n" the word is at 0, the line feed at 15, and the value is the 37
    // characters from 16.
    const long lineFeed = word < 0 ? -1 : footer.SearchSubString("\n", word, TYNUnicodeString::SearchForward);
    const TYNUnicodeString value =
        lineFeed < 0 ? TYNUnicodeString() : footer.SubString(lineFeed + 1, kChecksumTextLength);
    if (value.Length() != kChecksumTextLength || !value.StartsWith("{MD5}"))
        return _fail(" : CheckSum not found", E_FAIL);
    PLX_TRACE_INFO("TYNPLXMonopartManagerAsync::readCkSum %s : CKSumFooter CKSUM=%s", UTF8(_name),
                   UTF8(value));
    // An empty digest means the store had no digest wrapper; that counts as a failure, not as a
    // check to skip.
    if (computed.IsEmpty() || value.Compare(computed) <= 0)
        return _fail(" : Bad CheckSum", E_FAIL);
    return 0;
}

// Hands the code back so that callers can report and return in one statement. The monitor is not
// tested here; read has already refused a null one.
long TYNPLXMonopartManagerAsync::_fail(const char* text, long code) {
    Helpers::PushError(*_monitor, _fileName, _name + text);
    return code;
}
