/// @file
/// The check-out sink of the large-file path: maps logical names to files in a staging
/// directory.
#pragma once

#include "TYNCollections.h"
#include "TYNPLXLFFileInfo.h"
#include "TYNPLXStreams.h"

class TYN_EXPORT TYNLFFileOutputStreamSource : public TYNOutputStreamSource {
public:
    /// Copies the three; the records themselves stay the caller's. A later record with the same
    /// logical name as an earlier one is not reachable.
    TYNLFFileOutputStreamSource(const TYNUnicodeString& stagingDirectory,
                                const TYNListPtrTYNPLXLFFileInfo& records,
                                const TYNUnicodeString& zipDirectory);
    TYNLFFileOutputStreamSource(const TYNLFFileOutputStreamSource&) = delete;
    TYNLFFileOutputStreamSource& operator=(const TYNLFFileOutputStreamSource&) = delete;

    long getOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& name, int zip) override;
    ~TYNLFFileOutputStreamSource() override;

    /// Paths of the zip output files created so far.
    TYNListValTYNUnicodeString getZOutStreams() const { return zipOutputs_; }

protected:
    /// Table entries are keyed by the record's logical name.
    static unsigned int GetHKey(void* entry);
    static int Compare(void* a, void* b);

private:
    struct Entry {
        const TYNUnicodeString* logicalName = nullptr;
        const TYNPLXLFFileInfo* record = nullptr;
    };

    TYNUnicodeString stagingDirectory_;
    TYNListPtrTYNPLXLFFileInfo records_;
    TYNSysSimpleHashTable table_;
    Entry* entries_ = nullptr;
    TYNUnicodeString zipDirectory_;
    TYNListValTYNUnicodeString zipOutputs_;
};
