/// @file
/// The input stream source over a list of files on disk: one file-backed byte store per path.
#pragma once

#include "TYNPLXLFFileInfo.h"
#include "TYNPLXStreams.h"

#include <cstdint>

class TYN_EXPORT TYNFileInputStreamSource : public TYNInputStreamSource {
public:
    /// One stream per path (1-based list); fileWriteLock is the answer of isFileWriteLock.
    TYNFileInputStreamSource(const TYNListValTYNUnicodeString& paths, unsigned char fileWriteLock);
    /// One stream per non-null record: directory joined with the record's file name, named by
    /// the record's logical name. isFileWriteLock answers true.
    TYNFileInputStreamSource(const TYNUnicodeString& directory, const TYNListPtrTYNPLXLFFileInfo& records);
    TYNFileInputStreamSource(const TYNFileInputStreamSource&) = default;
    TYNFileInputStreamSource& operator=(const TYNFileInputStreamSource&) = default;
    ~TYNFileInputStreamSource() override = default;

    /// name = the last component of path (after the last native separator or backslash).
    /// E_FAIL when path has no separator or ends with one.
    static long _getFileName(const TYNUnicodeString& path, TYNUnicodeString& name);

    long getNextStream(TYNILockBytes2*& stream) override;
    long getStreamCorelationID(int index, TYNUnicodeString& id) override;
    long getStreamFormat(int index, TYNUnicodeString& format) override;
    long getStreamName(int index, TYNUnicodeString& name) override;
    unsigned char hasNext() override;
    long getStreamChecksum(int index, TYNUnicodeString& checksum) override;
    long getISSBytesCount(uint64_t& total) override;
    unsigned int getNumberOfStreams() override;
    long getCurrentStreamSize(uint64_t& size) override;
    long rewind() override;
    unsigned char isFileWriteLock() override;

    /// The first path that exists and names something other than a regular file (a directory,
    /// pipe, FIFO, device or socket): true, with path set. Such a source cannot be sent honestly
    /// (its size is unknown or it changes while read), so a check-in refuses it before any request.
    bool findNonRegularFile(TYNUnicodeString& path) const;

    /// Replace the optional per-stream lists (position k belongs to stream k).
    virtual long setCorelationIDs(TYNListValTYNUnicodeString ids);
    virtual long setFormats(TYNListValTYNUnicodeString formats);
    virtual long setChecksums(TYNListValTYNUnicodeString checksums);

private:
    TYNListValTYNUnicodeString paths_;
    TYNListValTYNUnicodeString names_;
    TYNListValTYNUnicodeString corelationIDs_;
    TYNListValTYNUnicodeString formats_;
    TYNListValTYNUnicodeString checksums_;
    int current_ = 0;
    uint64_t totalBytes_ = 0;
    unsigned char totalKnown_ = 0;
    unsigned char fileWriteLock_ = 1;
};
