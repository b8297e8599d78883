// TYNFileInputStreamSource: the upload streams of a check-in taken from files on disk. The
// source only names the files and reads their sizes; the streamer opens the stores.
#include "TYNFileInputStreamSource.h"

#include "TYNPLXClientErrors.h"
#include "TYNSystem.h"

#include <utility>

namespace {

// Answers list[index + 1] for a 0-based index inside the list, S_FALSE otherwise.
long optionalEntry(const TYNListValTYNUnicodeString& list, int index, TYNUnicodeString& out) {
    // On S_FALSE out keeps its old value. S_FALSE is not a negative code, so a caller that tests
    // only for failure must not take out as filled.
    if (index < 0 || index >= list.Size())
        return S_FALSE;
    out = list[index + 1];
    return S_OK;
}

} // namespace

// names_ stays empty here, which makes getStreamName derive each name from its path.
TYNFileInputStreamSource::TYNFileInputStreamSource(const TYNListValTYNUnicodeString& paths,
                                                   unsigned char fileWriteLock)
    : paths_(paths), fileWriteLock_(fileWriteLock) {}

// Paths and logical names are appended in pairs, so names_[k] belongs to paths_[k] even after a
// null record was skipped. With records A, null, B, the second stream is B.
TYNFileInputStreamSource::TYNFileInputStreamSource(const TYNUnicodeString& directory,
                                                   const TYNListPtrTYNPLXLFFileInfo& records)
    : fileWriteLock_(1) {
    for (int k = 1; k <= records.Size(); ++k) {
        const TYNPLXLFFileInfo* record = records[k];
        if (record == nullptr)
            continue;
        // The application server may name sub-directories with backslashes.
        paths_.Append(TYNJoinPath(directory, TYNToNativeSeparators(record->fileName)));
        names_.Append(record->logicalName);
    }
}

long TYNFileInputStreamSource::_getFileName(const TYNUnicodeString& path, TYNUnicodeString& name) {
    // Windows-style names keep working on every platform: a backslash separates too.
    const long separator = TYNLastNameSeparator(path);
    // A path without any separator is refused, not taken as a name: dir/a.txt gives a.txt, while
    // a.txt alone fails, as does dir/ with nothing after the separator. On failure name is left as
    // it was.
    if (separator < 0) {
        PLX_TRACE_ERROR("TYNFileInputStreamSource::_getFileName Invalid file path in %s", UTF8(path));
        return E_FAIL;
    }
    TYNUnicodeString last = path.SubString(separator + 1);
    if (last.IsEmpty()) {
        PLX_TRACE_ERROR("TYNFileInputStreamSource::_getFileName Empty filename in %s", UTF8(path));
        return E_FAIL;
    }
    name = std::move(last);
    return S_OK;
}

// Moves to the next path first and then opens it, so a path that is empty or cannot be opened is
// passed over by the following call, not tried again.
long TYNFileInputStreamSource::getNextStream(TYNILockBytes2*& stream) {
    stream = nullptr;
    // current_ is the 1-based position of the stream last asked for, and 0 after a rewind. It
    // stops one past the end: with two paths it runs 0, 1, 2, 3 and stays at 3 however often it is
    // called.
    if (current_ <= paths_.Size())
        ++current_;
    if (current_ > paths_.Size()) {
        PLX_TRACE_ERROR("TYNFileInputStreamSource::getNextStream no more streams iteration ends");
        return E_FAIL;
    }
    const TYNUnicodeString& path = paths_[current_];
    if (path.IsEmpty()) {
        PLX_TRACE_ERROR("Invalid file path %s", UTF8(path));
        return E_FAIL;
    }
    return TYNCreateFileILockBytes2(path.GetWideString(), &stream, 0);
}

long TYNFileInputStreamSource::getStreamCorelationID(int index, TYNUnicodeString& id) {
    return optionalEntry(corelationIDs_, index, id);
}

long TYNFileInputStreamSource::getStreamFormat(int index, TYNUnicodeString& format) {
    return optionalEntry(formats_, index, format);
}

long TYNFileInputStreamSource::getStreamChecksum(int index, TYNUnicodeString& checksum) {
    return optionalEntry(checksums_, index, checksum);
}

// index counts from 0, the lists from 1, and the trace shows the 1-based number.
long TYNFileInputStreamSource::getStreamName(int index, TYNUnicodeString& name) {
    const int k = index + 1;
    if (index < 0 || k > paths_.Size()) {
        PLX_TRACE_ERROR(
            "TYNFileInputStreamSource::getStreamName TYNFileInputStreamSource::getStreamName: No stream "
            "for index %d",
            k);
        return E_FAIL;
    }
    // A logical name from a record wins over the file name in the path, and is returned even when
    // it is empty.
    if (names_.Size() >= k) {
        name = names_[k];
        return S_OK;
    }
    return _getFileName(paths_[k], name);
}

// True while at least one path lies after the current one; it does not look at whether that path
// can be opened.
unsigned char TYNFileInputStreamSource::hasNext() {
    return current_ < paths_.Size() ? 1 : 0;
}

// Adds up the sizes of all files once and keeps the sum until rewind, so a file that grows in
// between is not noticed.
long TYNFileInputStreamSource::getISSBytesCount(uint64_t& total) {
    total = 0;
    if (totalKnown_) {
        total = totalBytes_;
        return S_OK;
    }
    uint64_t sum = 0;
    for (int k = 1; k <= paths_.Size(); ++k) {
        TYNStat64 stat;
        const long result = TYNFileStat64(paths_[k], &stat, 2);
        // One unreadable file fails the whole count. total stays 0 and nothing is kept, so the
        // next call reads every size again.
        if (result < 0) {
            PLX_TRACE_ERROR("TYNFileInputStreamSource::getISSBytesCount Can't get file info for file");
            return result;
        }
        sum += stat.size;
    }
    totalBytes_ = sum;
    totalKnown_ = 1;
    total = sum;
    return S_OK;
}

// Reports the first path in list order that exists but is not a regular file; path is written only
// then.
bool TYNFileInputStreamSource::findNonRegularFile(TYNUnicodeString& path) const {
    for (int k = 1; k <= paths_.Size(); ++k) {
        TYNStat64 stat;
        // A file whose information cannot be read is passed over here, so false does not mean that
        // every file exists.
        if (TYNFileStat64(paths_[k], &stat, 2) < 0 || stat.isRegular)
            continue;
        path = paths_[k];
        return true;
    }
    return false;
}

unsigned int TYNFileInputStreamSource::getNumberOfStreams() {
    return static_cast<unsigned int>(paths_.Size());
}

// Needs a getNextStream call before it: at position 0, or past the end, there is no current stream
// and size is left untouched. The size is read from disk at each call.
long TYNFileInputStreamSource::getCurrentStreamSize(uint64_t& size) {
    if (current_ < 1 || current_ > paths_.Size()) {
        PLX_TRACE_ERROR("TYNFileInputStreamSource::getCurrentStreamSize Invalid currentream");
        return E_FAIL;
    }
    TYNStat64 stat;
    const long result = TYNFileStat64(paths_[current_], &stat, 2);
    if (result < 0) {
        PLX_TRACE_ERROR("TYNFileInputStreamSource::getCurrentStreamSize Can't get file info for file");
        return result;
    }
    size = stat.size;
    return S_OK;
}

// Also drops the kept total, so the next getISSBytesCount reads the sizes afresh.
long TYNFileInputStreamSource::rewind() {
    current_ = 0;
    totalBytes_ = 0;
    totalKnown_ = 0;
    return S_OK;
}

unsigned char TYNFileInputStreamSource::isFileWriteLock() {
    return fileWriteLock_;
}

// Like the formats and checksums below, the ids are matched to the paths by position only. The
// length is not checked: with three paths and two ids, index 2 answers S_FALSE.
long TYNFileInputStreamSource::setCorelationIDs(TYNListValTYNUnicodeString ids) {
    corelationIDs_ = std::move(ids);
    return S_OK;
}

long TYNFileInputStreamSource::setFormats(TYNListValTYNUnicodeString formats) {
    formats_ = std::move(formats);
    return S_OK;
}

long TYNFileInputStreamSource::setChecksums(TYNListValTYNUnicodeString checksums) {
    checksums_ = std::move(checksums);
    return S_OK;
}
