// The large-file check-out sink: logical names lead to files under the staging directory.
#include "TYNLFFileOutputStreamSource.h"

#include "TYNPLXClientErrors.h"
#include "TYNSystem.h"
#include "TYNZipOutputName.h"

#include <new>

namespace {
// Buckets of the table per record.
constexpr int kBucketsPerRecord = 2;
} // namespace

// Builds the whole table at once, keyed by logical name. Entries point into the records instead of
// copying them, so the records must stay alive and unchanged while the sink is in use.
TYNLFFileOutputStreamSource::TYNLFFileOutputStreamSource(const TYNUnicodeString& stagingDirectory,
                                                         const TYNListPtrTYNPLXLFFileInfo& records,
                                                         const TYNUnicodeString& zipDirectory)
    : stagingDirectory_(stagingDirectory), records_(records),
      table_(kBucketsPerRecord * (records.Size() > 0 ? records.Size() : 1), &GetHKey, &Compare),
      zipDirectory_(zipDirectory) {
    const int n = records_.Size();
    entries_ = new (std::nothrow) Entry[static_cast<size_t>(n > 0 ? n : 1)];
    // Without entries the table stays empty: lookups by logical name then fail with E_FAIL, while
    // zip outputs still work.
    if (entries_ == nullptr)
        return;
    for (int k = 1; k <= n; ++k) {
        const TYNPLXLFFileInfo* record = records_[k];
        // A null record leaves its entry unused and out of the table; the others keep their
        // positions, record k in entries_[k - 1].
        if (record == nullptr)
            continue;
        entries_[k - 1] = {&record->logicalName, record};
        table_.Insert(&entries_[k - 1]);
    }
}

TYNLFFileOutputStreamSource::~TYNLFFileOutputStreamSource() {
    // The table refers to the entries, so it lets go of them before they are freed.
    table_.RemoveAll();
    delete[] entries_;
}

// A null entry or null name hashes as an empty string, and Compare treats it the same way; the two
// must agree for Find to work.
unsigned int TYNLFFileOutputStreamSource::GetHKey(void* entry) {
    const auto* e = static_cast<const Entry*>(entry);
    return (e == nullptr || e->logicalName == nullptr) ? TYNUnicodeString().ComputeHashKey()
                                                       : e->logicalName->ComputeHashKey();
}

int TYNLFFileOutputStreamSource::Compare(void* a, void* b) {
    const auto* x = static_cast<const Entry*>(a);
    const auto* y = static_cast<const Entry*>(b);
    const TYNUnicodeString empty;
    const TYNUnicodeString& kx = (x && x->logicalName) ? *x->logicalName : empty;
    const TYNUnicodeString& ky = (y && y->logicalName) ? *y->logicalName : empty;
    return kx.Compare(ky) == 2 ? 1 : 0;
}

// With zip below 1 the name is a logical name that leads to a record, and the file name in that
// record decides the path. Otherwise the name itself becomes a file in the zip directory.
long TYNLFFileOutputStreamSource::getOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& name,
                                               int zip) {
    stream = nullptr;
    TYNUnicodeString path;
    if (zip < 1) {
        // Only the name is needed in the probe, since hash and comparison ignore the record.
        Entry probe{&name, nullptr};
        const auto* entry = static_cast<const Entry*>(table_.Find(&probe));
        const TYNPLXLFFileInfo* record = entry ? entry->record : nullptr;
        if (record == nullptr) {
            PLX_TRACE_ERROR("TYNLFFileOutputStreamSource::getOutStream Cannot find path for file %s",
                            UTF8(name));
            return E_FAIL;
        }
        // Record names come from the application server and may use backslashes.
        const TYNUnicodeString fileName = TYNToNativeSeparators(record->fileName);
        // With staging directory /stage, a record file sub\a.txt becomes /stage/sub/a.txt where
        // the native separator is a slash. Without a staging directory the file name is used as it
        // is. An empty file name is not joined, as that would yield the directory itself and slip
        // past the empty-path check below.
        path = stagingDirectory_.IsEmpty() || fileName.IsEmpty() ? fileName
                                                                 : TYNJoinPath(stagingDirectory_, fileName);
    } else {
        // Unlike a logical name, which is only a key, this name goes into the path and must
        // therefore be bare.
        if (!TYNIsBareFileName(name)) {
            PLX_TRACE_ERROR("TYNLFFileOutputStreamSource::getOutStream Refusing zip output name %s",
                            UTF8(name));
            return E_FAIL;
        }
        path = TYNZipOutputPath(zipDirectory_, name);
        zipOutputs_.Append(path);
        PLX_TRACE_INFO("TYNLFFileOutputStreamSource::getOutStream Creating Zip output file");
    }
    // Catches a record without a file name before any store is created.
    if (path.IsEmpty()) {
        PLX_TRACE_ERROR("TYNLFFileOutputStreamSource::getOutStream path for file %s is empty", UTF8(name));
        return E_FAIL;
    }
    return TYNCreateFileILockBytes2(path.GetWideString(), &stream, TYN_FILE_STORE_STAGED);
}
