/// @file
/// Writes a multipart/mixed check-out body that carries several files, each part optionally
/// followed by a part holding the file's MD5 checksum. A state machine that consumes every block
/// completely; a line split over blocks waits in the save buffer.
///
/// Two layouts are accepted (B is "--" + boundary parameter; lines end in LF, an optional CR
/// and blanks around the text are ignored):
///   A  the body begins with '-':  B, headers, empty line, content, empty line,
///      [B, checksum headers (one naming checksumfooter), empty line, {MD5}...], ..., B--
///   B  the body begins otherwise: empty line, B, headers, empty line, content,
///      without checksums an empty line / with checksums directly B, checksum lines up to an
///      empty line, ..., B--
#pragma once

#include "TYNILockBytes2.h"
#include "TYNPLXManagerAsync.h"
#include "TYNPLXStreams.h"

class MD5ILockBytes;

class TYNPLXTargetStore;

class TYN_EXPORT TYNPLXMultipartMixedManagerAsync : public TYNPLXManagerAsync {
public:
    enum State : uint32_t {
        PartHeaders = 0,
        PartBody = 1,
        ChecksumHeaders = 2,
        ChecksumValue = 3,
        ChecksumBoundary = 4,
        AfterBody = 5,
        Final = 6,
        Boundary = 7,
        Start = 8,
    };

    TYNPLXMultipartMixedManagerAsync(TYNOutputStreamSource* sink, TYNUnicodeString& boundary,
                                     TYNIPLXClientMonitorTS* monitor, unsigned char checksum,
                                     TYNUnicodeString& name, TYNPLXClientTracing* statistics);
    ~TYNPLXMultipartMixedManagerAsync() override;

    /// 0: final boundary read and the body ended; 1: block consumed, more expected; negative on
    /// failure (the state is then Start).
    long read(char* data, unsigned int length) override;
    uint32_t state() const { return _state; }

    // ---- helpers shared by the body managers and the check-out core ----
    /// Kept for callers of the exported class; each forwards to the download subsystem's own
    /// helper unit, which the library itself uses.
    /// Valid UTF-8 bytes into result; on failure pushes name + " : buildFromUTF8 failed for " +
    /// what to the monitor and answers E_FAIL.
    static long BuildTYNUnicodeStringFromUTF8(TYNIPLXClientMonitorTS& monitor, TYNUnicodeString& name,
                                              TYNUnicodeString& result, const TYNUnicodeString& what,
                                              char* bytes, uint64_t length);
    /// Decimal unsigned 64-bit value; on failure pushes name + " : bad content length: " + text.
    static long ConvertTYNUToNum(TYNIPLXClientMonitorTS& monitor, TYNUnicodeString& name,
                                 TYNUnicodeString& text, uint64_t* value);
    /// Prints message at the ERROR level, then hands it to the monitor; always 0.
    static long PushError(TYNIPLXClientMonitorTS& monitor, TYNUnicodeString context,
                          TYNUnicodeString message);

private:
    long _step(char* data, unsigned int length, unsigned int* position);
    long _stepStart(char* data, unsigned int length, unsigned int* position);
    long _stepBoundary(char* data, unsigned int length, unsigned int* position);
    long _stepAfterBody(char* data, unsigned int length, unsigned int* position);
    long _stepChecksumBoundary(char* data, unsigned int length, unsigned int* position);
    long _stepFinal(char* data, unsigned int length, unsigned int* position);
    long readHeader(char* data, unsigned int length, unsigned int* position);
    long readBody(char* data, unsigned int length, unsigned int* position);
    long readCkSumHeader(char* data, unsigned int length, unsigned int* position);
    long readCkSumBody(char* data, unsigned int length, unsigned int* position);
    long readBufferLine(TYNUnicodeString& line, char* data, unsigned int length, unsigned int* position);
    long handleChecksum(const TYNUnicodeString& value);
    static void GetHeaderValue(const TYNUnicodeString& line, const char* headerName, TYNUnicodeString& value);

    long _headersComplete();
    long _closeStore();
    long _fail(const TYNUnicodeString& message, long code = E_FAIL);
    long _commitFile();
    void _failWhy();

    TYNOutputStreamSource* _sink;
    TYNUnicodeString _boundary;
    TYNUnicodeString _computedChecksum;
    uint32_t _state = Start;
    TYNUnicodeString _fileName;
    uint64_t _contentLength = 0;
    TYNUnicodeString _corelationID;
    unsigned char _lengthSeen = 0;
    unsigned char _leadingBoundary = 1;
    /// What the headers of the current checksum part have shown so far.
    enum ChecksumHeaderState : uint32_t {
        NoFooterHeader = 0,   // no line naming checksumfooter yet
        FooterHeaderSeen = 1, // a line named checksumfooter
        FooterValueSeen = 2,  // an "{MD5}" line was checked (layout B)
    };
    uint32_t _checksumHeaderState = NoFooterHeader;
    /// The current file's store: written while its content arrives, then (with checksums) held
    /// closed until its digest was checked, committed when it passed, discarded otherwise.
    TYNPLXTargetStore* _target;
    uint64_t _written = 0;
};
