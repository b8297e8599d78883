/// @file
/// The caller-side interfaces of a transfer: where upload streams come from, where downloaded
/// files go, and the progress/cancel/error monitor of the synchronous API.
#pragma once

#include "TYNILockBytes2.h"

#include <cstdint>

/// Supply of upload streams for a check-in. Indexes are 0-based stream positions. The caller owns
/// the source and keeps it alive for the whole call; the library calls it on the calling thread
/// only. Stores handed out by getNextStream belong to the library from then on (it releases them).
class TYN_EXPORT TYNInputStreamSource {
public:
    /// Constructors and assignment copy nothing but the interface.
    ///@{
    TYNInputStreamSource() = default;
    TYNInputStreamSource(const TYNInputStreamSource&) = default;
    TYNInputStreamSource& operator=(const TYNInputStreamSource&) = default;
    ///@}

    /// Hands out the next stream, not yet opened; the receiver owns the reference.
    virtual long getNextStream(TYNILockBytes2*& stream) = 0;
    /// The correlation ID of stream index, sent with its part. The default answers S_FALSE
    /// (nothing to send) and leaves id untouched.
    virtual long getStreamCorelationID(int index, TYNUnicodeString& id) {
        (void)index;
        (void)id;
        return S_FALSE;
    }
    /// The format of stream index, sent with its part. The default answers S_FALSE (nothing to
    /// send) and leaves format untouched.
    virtual long getStreamFormat(int index, TYNUnicodeString& format) {
        (void)index;
        (void)format;
        return S_FALSE;
    }
    /// The name under which stream index is sent (the server files it under that name).
    virtual long getStreamName(int index, TYNUnicodeString& name) = 0;
    /// Non-zero while getNextStream has a stream left to hand out.
    virtual unsigned char hasNext() = 0;
    /// The MD5 checksum of stream index. S_FALSE: no checksum known, the library computes one
    /// while reading; S_OK with a text: the checksum to send (an empty text: computed too).
    virtual long getStreamChecksum(int index, TYNUnicodeString& checksum) {
        (void)index;
        (void)checksum;
        return S_FALSE;
    }
    /// The total size in bytes of all streams (the request's content length is built from it).
    virtual long getISSBytesCount(uint64_t& total) = 0;
    /// The number of streams; the check-in refuses to start when it differs from the names given.
    virtual unsigned int getNumberOfStreams() = 0;
    /// Size of the stream handed out last by getNextStream.
    virtual long getCurrentStreamSize(uint64_t& size) = 0;
    /// Puts the cursor before the first stream again, so that the body can be sent once more.
    virtual long rewind() = 0;
    /// Non-zero (the default) asks that each store be opened without sharing it for writing.
    virtual unsigned char isFileWriteLock() { return 1; }
    /// Destroys the source; the library never deletes a caller's source.
    virtual ~TYNInputStreamSource() = default;
};

/// Supply of byte stores into which check-out bodies are written. The caller owns the sink; a store
/// handed out belongs to the library, which writes, closes and releases it. The synchronous
/// check-out calls it on the calling thread; the asynchronous one (through TYNTSOutputStreamSource)
/// on the transport's event-loop thread.
class TYN_EXPORT TYNOutputStreamSource {
public:
    /// Constructors and assignment copy nothing but the interface.
    ///@{
    TYNOutputStreamSource() = default;
    TYNOutputStreamSource(const TYNOutputStreamSource&) = default;
    TYNOutputStreamSource& operator=(const TYNOutputStreamSource&) = default;
    ///@}

    /// Hands out the store into which the file name (as the server names it) is written. The
    /// library owns the reference it receives and opens, writes, commits or discards, closes and
    /// releases the store. A negative answer fails the check-out with that result. zip is 1 only for a single-part body that carries a zip archive of all files.
    virtual long getOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& name, int zip) = 0;
    /// Hands out the store for the part whose correlation ID is given (multipart check-outs that
    /// carry one). The default answers E_NOTIMPL and hands out nothing: the library then asks
    /// getOutStream by name.
    virtual long getCorelatedOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& corelationID) {
        (void)stream;
        (void)corelationID;
        return E_NOTIMPL;
    }
    /// Destroys the sink; the library never deletes a caller's sink.
    virtual ~TYNOutputStreamSource() = default;
};

/// Progress, cancel and error monitor of the synchronous API. The caller owns it; the library
/// never deletes it (hence no virtual destructor) and calls it on the thread that called the
/// operation. The strings passed in are the library's, valid for the call only.
///
/// Order of the calls: StartTransfer, then per file StartFile, Progress (any number of times),
/// EndFile, and at last EndTransfer; the answers of all but Progress are ignored.
///
/// Cancelling: a check-in stops when Progress answers E_FAIL (0x80004005) or E_ABORT
/// (0x80004004); any other answer lets it go on. A check-out fails as soon as
/// Progress answers any negative value, with that value as its result; the file being written
/// is discarded. To cancel from another thread, or while no byte arrives, use the process-wide
/// cancel hook TYNHttpSetCancelHook, which ends the transfer with E_ABORT.
class TYN_EXPORT TYNIPLXClientMonitor {
public:
    /// Constructors and assignment copy nothing but the interface.
    ///@{
    TYNIPLXClientMonitor() = default;
    TYNIPLXClientMonitor(const TYNIPLXClientMonitor&) = default;
    TYNIPLXClientMonitor& operator=(const TYNIPLXClientMonitor&) = default;
    ///@}

    /// A transfer of count streams holding totalBytes bytes begins.
    virtual long StartTransfer(uint64_t totalBytes, uint64_t count) = 0;
    /// The stream name of size bytes begins.
    virtual long StartFile(TYNUnicodeString& name, uint64_t size) = 0;
    /// The current stream is done.
    virtual long EndFile() = 0;
    /// bytes more bytes of the current stream were moved: a delta, not a running total (add them
    /// up for a cumulative count). Answering E_FAIL or E_ABORT stops a check-in (every other
    /// answer is ignored there); any negative answer fails a check-out with that answer (see the
    /// class description).
    virtual long Progress(uint64_t bytes) = 0;
    /// The whole transfer is done.
    virtual long EndTransfer() = 0;
    /// An error to show: message is the text, context where it arose. The check-out files the
    /// message in the error book too.
    virtual long PushError(TYNUnicodeString& context, TYNUnicodeString& message) = 0;

protected:
    /// Not virtual: the library never deletes a monitor.
    ~TYNIPLXClientMonitor() = default;
};
