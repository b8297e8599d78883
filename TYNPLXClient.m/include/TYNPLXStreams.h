// The caller-side interfaces of a transfer: where upload streams come from, where downloaded
// files go, and the progress/cancel/error monitor of the synchronous API.
#pragma once

#include "TYNILockBytes2.h"

#include <cstdint>

// Supply of upload streams for a check-in. Indexes are 0-based stream positions. The caller owns
// the source and keeps it alive for the whole call; the library calls it on the calling thread
// only. Stores handed out by getNextStream belong to the library from then on (it releases them).
class TYN_EXPORT TYNInputStreamSource {
public:
    TYNInputStreamSource() = default;
    TYNInputStreamSource(const TYNInputStreamSource&) = default;
    TYNInputStreamSource& operator=(const TYNInputStreamSource&) = default;

    // Hands out the next stream, not yet opened; the receiver owns the reference.
    virtual long getNextStream(TYNILockBytes2*& stream) = 0;
    virtual long getStreamCorelationID(int index, TYNUnicodeString& id) {
        (void)index;
        (void)id;
        return S_FALSE;
    }
    virtual long getStreamFormat(int index, TYNUnicodeString& format) {
        (void)index;
        (void)format;
        return S_FALSE;
    }
    virtual long getStreamName(int index, TYNUnicodeString& name) = 0;
    virtual unsigned char hasNext() = 0;
    // S_FALSE: no checksum known; S_OK with a text: the checksum to send.
    virtual long getStreamChecksum(int index, TYNUnicodeString& checksum) {
        (void)index;
        (void)checksum;
        return S_FALSE;
    }
    virtual long getISSBytesCount(uint64_t& total) = 0;
    virtual unsigned int getNumberOfStreams() = 0;
    // Size of the stream handed out last by getNextStream.
    virtual long getCurrentStreamSize(uint64_t& size) = 0;
    virtual long rewind() = 0;
    virtual unsigned char isFileWriteLock() { return 1; }
    virtual ~TYNInputStreamSource() = default;
};

// Supply of byte stores into which check-out bodies are written. The caller owns the sink; a store
// handed out belongs to the library, which writes, closes and releases it. The synchronous
// check-out calls it on the calling thread; the asynchronous one (through TYNTSOutputStreamSource)
// on the transport's event-loop thread.
class TYN_EXPORT TYNOutputStreamSource {
public:
    TYNOutputStreamSource() = default;
    TYNOutputStreamSource(const TYNOutputStreamSource&) = default;
    TYNOutputStreamSource& operator=(const TYNOutputStreamSource&) = default;

    // zip is 1 only for a single-part body that carries a zip archive of all files.
    virtual long getOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& name, int zip) = 0;
    virtual long getCorelatedOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& corelationID) {
        (void)stream;
        (void)corelationID;
        return E_NOTIMPL;
    }
    virtual ~TYNOutputStreamSource() = default;
};

// Progress, cancel and error monitor of the synchronous API. The caller owns it; the library
// never deletes it (hence no virtual destructor) and calls it on the thread that called the
// operation. The strings passed in are the library's, valid for the call only.
class TYN_EXPORT TYNIPLXClientMonitor {
public:
    TYNIPLXClientMonitor() = default;
    TYNIPLXClientMonitor(const TYNIPLXClientMonitor&) = default;
    TYNIPLXClientMonitor& operator=(const TYNIPLXClientMonitor&) = default;

    virtual long StartTransfer(uint64_t totalBytes, uint64_t count) = 0;
    virtual long StartFile(TYNUnicodeString& name, uint64_t size) = 0;
    virtual long EndFile() = 0;
    // Answering E_FAIL or E_ABORT asks to stop (a check-in ignores every other answer; a check-out
    // stops on any negative one).
    virtual long Progress(uint64_t bytes) = 0;
    virtual long EndTransfer() = 0;
    virtual long PushError(TYNUnicodeString& context, TYNUnicodeString& message) = 0;

protected:
    ~TYNIPLXClientMonitor() = default;
};
