// The multipart/mixed body manager: a state machine over the lines and contents of the body,
// one step per state. Each block is consumed completely; an unfinished line waits in the save
// buffer; content bytes go from the block straight into the file's store.
#include "TYNPLXMultipartMixedManagerAsync.h"

#include "MD5ILockBytes.h"
#include "TYNPLXBodyManagerHelpers.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXTargetStore.h"

#include <cinttypes>
#include <cstring>
#include <new>

namespace {

namespace Helpers = TYNPLXBodyManagerHelpers;

// Reported by the destructor when the body stopped somewhere between its first line and the
// closing boundary.
constexpr const char* kFinalStateMissing = "TYNPLXMultipartMixedManagerAsync destructor called without being "
                                           "on final state : final boundary not read";

// "Expecting CRLF at start, got : \"<line>\"" and its siblings.
TYNUnicodeString quoted(const char* text, const TYNUnicodeString& line) {
    return text + line + "\"";
}

// The converter's what for body lines, made once rather than for every line.
const TYNUnicodeString& lineWhat() {
    // Built on the first call and alive until the program ends, so the returned reference stays
    // valid for callers.
    static const TYNUnicodeString what("readBufferLine");
    return what;
}

bool isEqualLine(const TYNUnicodeString& line, const TYNUnicodeString& expected) {
    return line.Compare(expected) > 0;
}

} // namespace

// The target is allocated without throwing and may be null; _headersComplete and readBody test it
// before using it.
TYNPLXMultipartMixedManagerAsync::TYNPLXMultipartMixedManagerAsync(
    TYNOutputStreamSource* sink, TYNUnicodeString& boundary, TYNIPLXClientMonitorTS* monitor,
    unsigned char checksum, TYNUnicodeString& name, TYNPLXClientTracing* statistics)
    : TYNPLXManagerAsync(monitor, checksum, name, statistics), _sink(sink), _boundary(boundary),
      _target(new (std::nothrow) TYNPLXTargetStore()) {}

TYNPLXMultipartMixedManagerAsync::~TYNPLXMultipartMixedManagerAsync() {
    // read puts the state back to Start after each failure it reports, so this message does not
    // come on top of an earlier error. Deleting the target then closes and discards a file that
    // was not committed.
    if (_state != Final && _state != Start && _monitor != nullptr)
        Helpers::PushError(*_monitor, _fileName, kFinalStateMissing);
    _monitor = nullptr;
    delete _target;
}

// ---- the shared helpers, kept here for callers of the exported class ----

long TYNPLXMultipartMixedManagerAsync::BuildTYNUnicodeStringFromUTF8(TYNIPLXClientMonitorTS& monitor,
                                                                     TYNUnicodeString& name,
                                                                     TYNUnicodeString& result,
                                                                     const TYNUnicodeString& what,
                                                                     char* bytes, uint64_t length) {
    return Helpers::BuildFromUTF8(monitor, name, result, what, bytes, length);
}

long TYNPLXMultipartMixedManagerAsync::ConvertTYNUToNum(TYNIPLXClientMonitorTS& monitor,
                                                        TYNUnicodeString& name, TYNUnicodeString& text,
                                                        uint64_t* value) {
    return Helpers::ParseLength(monitor, name, text, value);
}

// The public signature takes both texts by value.
// NOLINTBEGIN(performance-unnecessary-value-param)
long TYNPLXMultipartMixedManagerAsync::PushError(TYNIPLXClientMonitorTS& monitor, TYNUnicodeString context,
                                                 TYNUnicodeString message) {
    return Helpers::PushError(monitor, context, message);
}
// NOLINTEND(performance-unnecessary-value-param)

// ---- the state machine ----

long TYNPLXMultipartMixedManagerAsync::read(char* data, unsigned int length) {
    // Returns 1 when the block was consumed and more may follow, a negative code on failure, and 0
    // only for the empty block that ends a body whose closing boundary was read.
    if (_monitor == nullptr)
        return E_FAIL;
    if (length == 0) {
        if (_state == Final)
            return 0;
        // The error is reported right here; Start keeps the destructor from reporting the
        // unfinished body a second time.
        _state = Start;
        return _fail("No more data although end marker had not been read");
    }
    unsigned int position = 0;
    for (;;) {
        // A step answers 0 when it is done and the next state can go on with the same block, a
        // positive value when it needs more data, and a negative one on failure. One block can
        // therefore carry several small files through many states.
        const long result = _step(data, length, &position);
        if (result == 0)
            continue;
        if (result < 0) {
            _state = Start;
            return result;
        }
        // The block ended inside a line: keep the piece for the next block.
        const unsigned int rest = length - position;
        // Only a cut line leaves bytes over: readBody moves the position to the end before it
        // answers 1, and _stepFinal answers 1 only when nothing is left.
        if (rest > 0) {
            if (_savedLength + rest > _saveBufferCapacity) {
                _state = Start;
                return _fail("failure : Save buffer too big > 4096 bytes");
            }
            // Appends to earlier pieces, so a line spread over three or more blocks is still put
            // together in order.
            std::memcpy(_saveBuffer + _savedLength, data + position, rest);
            _savedLength += rest;
        }
        return 1;
    }
}

long TYNPLXMultipartMixedManagerAsync::_step(char* data, unsigned int length, unsigned int* position) {
    // Each step advances the position by what it used and sets the next state itself; a value
    // outside the enumeration falls through to E_FAIL.
    switch (static_cast<State>(_state)) {
    case Start:
        return _stepStart(data, length, position);
    case Boundary:
        return _stepBoundary(data, length, position);
    case PartHeaders:
        return readHeader(data, length, position);
    case PartBody:
        return readBody(data, length, position);
    case AfterBody:
        return _stepAfterBody(data, length, position);
    case ChecksumBoundary:
        return _stepChecksumBoundary(data, length, position);
    case ChecksumHeaders:
        return readCkSumHeader(data, length, position);
    case ChecksumValue:
        return readCkSumBody(data, length, position);
    case Final:
        return _stepFinal(data, length, position);
    }
    return E_FAIL;
}

// Start: a body that begins with '-' opens with the boundary (layout A); any other body opens
// with one empty line (layout B).
long TYNPLXMultipartMixedManagerAsync::_stepStart(char* data, unsigned int length, unsigned int* position) {
    // The dash is only looked at, not consumed, so that _stepBoundary reads the full line. The
    // test on _savedLength limits it to the start of the body: if the first block held just "\r",
    // the next one continues that line even if it begins with a dash.
    if (_savedLength == 0 && data != nullptr && *position < length && data[*position] == '-') {
        _state = Boundary;
        return 0;
    }
    // Remembers layout B for the rest of the body; _stepAfterBody and readCkSumHeader choose their
    // path by it. Running this again after a cut line does no harm.
    _leadingBoundary = 0;
    TYNUnicodeString line;
    const long result = readBufferLine(line, data, length, position);
    if (result != 0)
        return result;
    if (!line.IsEmpty())
        return _fail(quoted("Expecting CRLF at start, got : \"", line));
    _state = Boundary;
    return 0;
}

long TYNPLXMultipartMixedManagerAsync::_stepBoundary(char* data, unsigned int length,
                                                     unsigned int* position) {
    TYNUnicodeString line;
    const long result = readBufferLine(line, data, length, position);
    if (result != 0)
        return result;
    // The closing line is the boundary followed by two dashes: for a boundary "--abc" it is
    // "--abc--". _boundary has to include its leading dashes, since nothing is added in front of
    // it.
    if (isEqualLine(line, _boundary + "--")) {
        PLX_TRACE_INFO("TYNPLXHttpAsyncObject::read %s : End of checkout body reached", UTF8(_name));
        _state = Final;
        return 0;
    }
    if (isEqualLine(line, _boundary)) {
        _state = PartHeaders;
        return 0;
    }
    return _fail(quoted("Boundary before next file not found, got : \"", line));
}

// Reads header lines until the empty one. What was found is kept in members, so when a block ends
// halfway the next call simply goes on with the following line. Headers other than the three
// looked for are ignored.
long TYNPLXMultipartMixedManagerAsync::readHeader(char* data, unsigned int length, unsigned int* position) {
    for (;;) {
        TYNUnicodeString line;
        const long result = readBufferLine(line, data, length, position);
        if (result != 0)
            return result;
        if (line.IsEmpty())
            return _headersComplete();

        TYNUnicodeString value;
        GetHeaderValue(line, "Content-length: ", value);
        if (!value.IsEmpty()) {
            uint64_t contentLength = 0;
            if (TYNFailed(Helpers::ParseLength(*_monitor, _name, value, &contentLength)))
                return E_FAIL;
            _contentLength = contentLength;
            // A separate flag is needed because 0 is a valid length: an empty file must not look
            // like a missing header.
            _lengthSeen = 1;
            PLX_TRACE_INFO("TYNPLXMultipartMixedManagerAsync::readHeader %s : content-length %" PRIu64,
                           UTF8(_name), _contentLength);
            continue;
        }
        GetHeaderValue(line, "Content-Disposition: ", value);
        if (!value.IsEmpty()) {
            // The name lies between the quote behind filename= and the next quote; without the
            // closing quote there is no name.
            const long at =
                value.SearchSubString(Helpers::kFileNameOpening, 0, TYNUnicodeString::SearchForward);
            // If the opening is filename=" and the value is attachment; filename="a.txt", then at
            // is 12, first is 22 and close is 27, which gives the 5 characters a.txt.
            const long first = at + Helpers::kFileNameOpeningLength;
            const long close =
                at < 0 ? -1 : value.SearchSubString("\"", first, TYNUnicodeString::SearchForward);
            // Covers both a missing filename= and a missing closing quote, as close is -1 in the
            // first case too.
            if (close < 0)
                return _fail("bad content disp header no filename");
            _fileName = value.SubString(first, close - first);
            PLX_TRACE_INFO("TYNPLXMultipartMixedManagerAsync::readHeader %s : cur filename = %s", UTF8(_name),
                           UTF8(_fileName));
            continue;
        }
        GetHeaderValue(line, "X-CorelationID: ", value);
        if (!value.IsEmpty()) {
            // Optional: _headersComplete asks for a length and a file name, but passes this on to
            // the sink without testing it.
            _corelationID = value;
            PLX_TRACE_INFO("TYNPLXMultipartMixedManagerAsync::readHeader %s : cur corelationID = %s",
                           UTF8(_name), UTF8(_corelationID));
        }
    }
}

// The empty line after a part's headers: ask the sink for the file's store and open it.
long TYNPLXMultipartMixedManagerAsync::_headersComplete() {
    // Both headers are required before a store is requested, because readBody relies on the length
    // to know where the content ends.
    if (!_lengthSeen)
        return _fail("Content-length:  header is missing");
    if (_fileName.IsEmpty())
        return _fail("Content-Disposition:  header is missing");
    _state = PartBody;
    if (_sink == nullptr)
        return _fail("failure : TYNTSOutputStreamSource is NULL");
    // Comes before the store is requested, so the monitor already knows the file when obtaining or
    // opening the store fails.
    _monitor->StartFile(_fileName, _contentLength);

    TYNILockBytes2* store = nullptr;
    const long answer = Helpers::OpenTargetStore(*_sink, _corelationID, _fileName, 0, store);
    // A sink that reports success but gives no store is a failure as well; its answer is then
    // replaced by E_FAIL, as read would take a success code for progress.
    if (TYNFailed(answer) || store == nullptr)
        return _fail("Invalid return from OutputStreamSource->getOutStream",
                     TYNFailed(answer) ? answer : E_FAIL);
    if (_target == nullptr) {
        // Nobody has taken over the sink's reference at this point, so it is given back here.
        store->Release();
        return _fail("Error when opening ILB2", E_OUTOFMEMORY);
    }
    // adopt takes the reference in every case and releases it itself when the digest wrapper
    // cannot be made, so no Release follows. The wrapper has to be in place before the first
    // write, or the digest would miss content.
    if (!_target->adopt(store, _checksum != 0))
        return _fail("Error when opening ILB2", E_OUTOFMEMORY);

    if (_statistics)
        _statistics->WriteStart();
    const long opened = _target->open();
    // Stands before the test of the result so that WriteStart is paired with WriteEnd on failure
    // too.
    if (_statistics)
        _statistics->WriteEnd();
    if (TYNFailed(opened)) {
        _fail("Error when opening ILB2", opened);
        _failWhy();
        return opened;
    }
    return 0;
}

// Writes as much of the block as belongs to the current file. It also runs with nothing left in
// the block, or with a content length of 0; it then writes 0 bytes, and an empty file goes
// straight on to _closeStore.
long TYNPLXMultipartMixedManagerAsync::readBody(char* data, unsigned int length, unsigned int* position) {
    if (_target == nullptr || !*_target)
        return _fail("failure : ILockByte is NULL");
    if (data == nullptr)
        return _fail("readBody called with empty buffer");

    const uint64_t left = length - *position;
    const uint64_t missing = _contentLength - _written;
    // With a content length of 1000, 900 bytes written and a block of 300 at position 50, left is
    // 250 and missing is 100, so n is 100. The position moves to 150 and the other 150 bytes are
    // for the next states.
    const uint32_t n = static_cast<uint32_t>(left < missing ? left : missing);
    long written = 0;
    if (!Helpers::WriteAll(*_target->get(), _written, data + *position, n, _statistics, written)) {
        const long code = _fail("Error when writing ILB2", written);
        _failWhy();
        return code;
    }
    // Also the offset of the next write, so it counts a piece only once that piece was written in
    // full.
    _written += n;

    // The monitor can stop the transfer with a failing answer. The file is then not committed, and
    // the target discards it at the latest when the manager is destroyed.
    const long progress = _monitor->Progress(n);
    if (TYNFailed(progress)) {
        PLX_TRACE_WARNING("TYNPLXClient Monitor Error with error code 0x%x (may be user cancel request)",
                          static_cast<unsigned>(progress));
        return progress;
    }
    // Content still missing means that n was all that was left of the block, so the whole block is
    // used up.
    if (_written < _contentLength) {
        *position = length;
        return 1;
    }
    *position += n;
    return _closeStore();
}

// The file's content is complete: flush and close. Without checksums the file is verified by
// its length alone and is committed now; with checksums its digest is kept and the closed store
// waits for the checksum part.
long TYNPLXMultipartMixedManagerAsync::_closeStore() {
    // Flush and close come before any commit, so that a late write error still stops the file from
    // becoming the target's content.
    const long flushed = (*_target)->Flush();
    if (TYNFailed(flushed)) {
        const long code = _fail("Error when flushing ILB2", flushed);
        _failWhy();
        return code;
    }
    const long closed = _target->close();
    if (TYNFailed(closed)) {
        const long code = _fail("Error when closing ILB2", closed);
        _failWhy();
        // Comes after _failWhy because reset drops the commit capability from which the reason is
        // read.
        _target->reset();
        return code;
    }
    if (_checksum) {
        // The digest is available once and only after the close, so it is kept here until
        // handleChecksum compares it. Until then the store stays closed but uncommitted.
        _computedChecksum = _target->digest();
    } else {
        const long committed = _commitFile();
        if (TYNFailed(committed))
            return committed;
    }
    _state = AfterBody;
    // Name, length and flag are cleared so that a header missing from the next part is noticed
    // instead of being filled from this one; _written goes back to 0 because the next file's
    // offsets start there.
    _fileName.Empty();
    _contentLength = 0;
    _lengthSeen = 0;
    _written = 0;
    return 0;
}

// The current file passed: its content becomes the target's, then the file is reported done.
long TYNPLXMultipartMixedManagerAsync::_commitFile() {
    // Releases the store whatever the outcome. A failed commit keeps its reason inside the target,
    // so _failWhy can still report it afterwards.
    const long committed = _target->commit();
    if (TYNFailed(committed)) {
        const long code = _fail("Error when committing ILB2", committed);
        _failWhy();
        return code;
    }
    _monitor->EndFile();
    return 0;
}

void TYNPLXMultipartMixedManagerAsync::_failWhy() {
    Helpers::PushStoreFailure(_monitor, _target, _fileName, TYNUnicodeString());
}

// In layout A, and in layout B without checksums, an empty line must follow the content. Only
// layout B with checksums moves on without consuming anything.
long TYNPLXMultipartMixedManagerAsync::_stepAfterBody(char* data, unsigned int length,
                                                      unsigned int* position) {
    // Layout B with checksums: the checksum part's boundary follows the content directly.
    if (!_leadingBoundary && _checksum) {
        _state = ChecksumBoundary;
        return 0;
    }
    TYNUnicodeString line;
    const long result = readBufferLine(line, data, length, position);
    if (result != 0)
        return result;
    if (!line.IsEmpty())
        return _fail(quoted("Expecting CRLF after file, got : \"", line));
    // With checksums each file is followed by its own checksum part; without them the next
    // boundary opens another file or closes the body.
    _state = _checksum ? ChecksumBoundary : Boundary;
    return 0;
}

long TYNPLXMultipartMixedManagerAsync::_stepChecksumBoundary(char* data, unsigned int length,
                                                             unsigned int* position) {
    TYNUnicodeString line;
    const long result = readBufferLine(line, data, length, position);
    if (result != 0)
        return result;
    if (!isEqualLine(line, _boundary))
        return _fail(quoted("Boundary end of file-checksum not found, got : \"", line));
    _state = ChecksumHeaders;
    return 0;
}

// Reads the headers of the checksum part. Layout A has the digest in the part's body, so this
// leads on to ChecksumValue; layout B has it among the header lines, so the file is settled here
// and the next state is Boundary. _checksumHeaderState is a member so that it survives a block
// ending between two lines.
long TYNPLXMultipartMixedManagerAsync::readCkSumHeader(char* data, unsigned int length,
                                                       unsigned int* position) {
    for (;;) {
        TYNUnicodeString line;
        const long result = readBufferLine(line, data, length, position);
        if (result != 0)
            return result;
        if (line.IsEmpty()) {
            if (_checksumHeaderState == NoFooterHeader)
                return _fail("checksumfooter header is missing");
            // In layout B the empty line ends the part, so a digest line must have come before it;
            // in layout A the digest is still to come.
            if (_checksumHeaderState == FooterHeaderSeen && !_leadingBoundary)
                return _fail("checksumfooter value is missing");
            // Cleared for the next file's checksum part, which must bring its own header.
            _checksumHeaderState = NoFooterHeader;
            _state = _leadingBoundary ? ChecksumValue : Boundary;
            return 0;
        }
        if (line.SearchSubString("checksumfooter", 0, TYNUnicodeString::SearchForward) > 0)
            _checksumHeaderState = FooterHeaderSeen;
        // In layout A such a line is passed over here, since readCkSumBody reads the digest there.
        if (!_leadingBoundary && line.StartsWith("{MD5}")) {
            const long checked = handleChecksum(line);
            _checksumHeaderState = FooterValueSeen;
            if (checked != 0)
                return checked;
        }
    }
}

// Layout A only: the first line of the checksum part's body must be the digest.
long TYNPLXMultipartMixedManagerAsync::readCkSumBody(char* data, unsigned int length,
                                                     unsigned int* position) {
    TYNUnicodeString line;
    const long result = readBufferLine(line, data, length, position);
    if (result != 0)
        return result;
    if (!line.StartsWith("{MD5}"))
        return _fail("Checksum not found");
    // Set before the check so that its result can be returned directly; if the check fails, read
    // replaces this state with Start.
    _state = Boundary;
    return handleChecksum(line);
}

// Decides the fate of the file that _closeStore left closed: a match commits it, anything else
// discards it. An empty computed digest, as when no digest could be made, counts as a mismatch.
long TYNPLXMultipartMixedManagerAsync::handleChecksum(const TYNUnicodeString& value) {
    PLX_TRACE_INFO("TYNPLXMultipartMixedManagerAsync::readCkSum %s : CKSUM=%s", UTF8(_name), UTF8(value));
    // Each digest verifies one file once: a second checksum line for the same file fails.
    if (_computedChecksum.IsEmpty() || !isEqualLine(value, _computedChecksum)) {
        if (_target != nullptr)
            _target->reset();
        return _fail("Bad checksum");
    }
    // Must come after the comparison; it uses the digest up, which is what makes a second value
    // for this file fail.
    _computedChecksum.Empty();
    return _commitFile();
}

long TYNPLXMultipartMixedManagerAsync::_stepFinal(char* data, unsigned int length, unsigned int* position) {
    (void)data;
    // The closing boundary's own line feed was consumed with its line, so even one more empty line
    // after it counts as surplus data. With nothing left the state stays Final and waits for the
    // empty block.
    if (*position < length)
        return _fail("Receive data although end marker had already be read");
    return 1;
}

// One line from the block (completing the piece kept from earlier blocks); 1 when the block
// holds no line feed, so the caller keeps the rest.
long TYNPLXMultipartMixedManagerAsync::readBufferLine(TYNUnicodeString& line, char* data, unsigned int length,
                                                      unsigned int* position) {
    // Returns 0 with a line, 1 when more data is needed and a negative code on failure. On 1 the
    // position is left alone, so that read can save everything from there on.
    line.Empty();
    if (data == nullptr)
        return _fail("readBufferLine called with empty buffer");
    if (*position >= length)
        return 1;
    char* start = data + *position;
    const auto* lineFeed = static_cast<const char*>(std::memchr(start, '\n', length - *position));
    if (lineFeed == nullptr)
        return 1;
    // Counts the bytes before the line feed. With "Content-le" saved and a block starting "ngth:
    // 5\r\n", k is 8: 18 bytes are converted and the position moves on by 9, past the line feed.
    const auto k = static_cast<uint32_t>(lineFeed - start);

    // A line longer than the save buffer fails wherever the blocks happen to split it.
    if (_savedLength + k > _saveBufferCapacity)
        return _fail("failure : Save buffer too big > 4096 bytes");
    long converted;
    if (_savedLength == 0) {
        // A line lying whole in the block is converted in place, without a detour through the save
        // buffer.
        converted = Helpers::BuildFromUTF8(*_monitor, _name, line, lineWhat(), start, k);
    } else {
        std::memcpy(_saveBuffer + _savedLength, start, k);
        converted = Helpers::BuildFromUTF8(*_monitor, _name, line, lineWhat(), _saveBuffer, _savedLength + k);
        // The saved piece now belongs to this line; leaving it would put it in front of the next
        // one.
        _savedLength = 0;
    }
    if (TYNFailed(converted))
        return E_FAIL;
    *position += k + 1;
    line.StripChars("\n");
    // Lines end in CRLF and the search stops at the line feed, so the carriage return is still
    // there; without this an empty line would not test as empty.
    line.StripChars("\r");
    line.Strip();
    return 0;
}

// Leaves value empty when the line does not hold the header, and also when nothing follows the
// colon, so callers treat a header without a value as absent.
void TYNPLXMultipartMixedManagerAsync::GetHeaderValue(const TYNUnicodeString& line, const char* headerName,
                                                      TYNUnicodeString& value) {
    value.Empty();
    if (line.SearchSubString(headerName, 0, TYNUnicodeString::SearchForward) < 0)
        return;
    const long colon = line.SearchSubString(":", 1, TYNUnicodeString::SearchForward);
    if (colon < 0)
        return;
    // For "Content-length: 42" the colon is at 14, so this takes " 42" from 15 on, which is then
    // stripped.
    value = line.SubString(colon + 1);
    value.Strip();
}

// Passes the code through so that callers can report and return in one statement. It must be
// negative, because read takes a positive result for a consumed block and 0 for a finished step.
long TYNPLXMultipartMixedManagerAsync::_fail(const TYNUnicodeString& message, long code) {
    if (_monitor != nullptr)
        Helpers::PushError(*_monitor, _fileName, message);
    return code;
}
