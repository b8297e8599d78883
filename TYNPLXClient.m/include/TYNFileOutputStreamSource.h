/// @file
/// The file-backed check-out sink: maps the file names (and, when given, the correlation ids)
/// that the server sends to the caller's target paths.
#pragma once

#include "TYNCollections.h"
#include "TYNPLXStreams.h"

#include <memory>

class TYN_EXPORT TYNFileOutputStreamSource : public TYNOutputStreamSource {
public:
    /// Copies paths and zipDirectory; corelationIDs (position k belongs to path k) is kept by
    /// pointer and must outlive the sink. The lookup table is built on first use.
    TYNFileOutputStreamSource(TYNListValTYNUnicodeString& paths, TYNUnicodeString& zipDirectory,
                              TYNListValTYNUnicodeString* corelationIDs);
    TYNFileOutputStreamSource(const TYNFileOutputStreamSource&) = delete;
    TYNFileOutputStreamSource& operator=(const TYNFileOutputStreamSource&) = delete;

    long getOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& name, int zip) override;
    /// E_NOTIMPL when the sink was built without correlation ids.
    long getCorelatedOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& corelationID) override;
    ~TYNFileOutputStreamSource() override;
    /// Paths of the zip output files created so far.
    virtual TYNListValTYNUnicodeString getZOutStreams();
    /// Paths (targets and zip output files) whose content a check-out delivered: the stores
    /// handed out write beside their path and replace it only when the file arrived complete and
    /// verified. A path that is not listed kept its previous content (or still does not exist).
    virtual TYNListValTYNUnicodeString getDeliveredTargets();
    virtual int getStreamCount();

    /// The last component of path: the text after the last native separator or backslash
    /// (TYNFileInputStreamSource::_getFileName, whose trace lines name the input source).
    static long _getFileName(const TYNUnicodeString& path, TYNUnicodeString& name);

private:
    struct Entry {
        TYNUnicodeString fileName;
        const TYNUnicodeString* path = nullptr;
        const TYNUnicodeString* corelationID = nullptr;
        uint32_t slot = 0; // position of the path among the targets
    };
    static unsigned int _hashEntry(void* entry);
    static int _compareEntries(void* a, void* b);

    long _Init();
    long _openIlb2(TYNILockBytes2*& stream, const TYNUnicodeString* path, uint32_t slot);
    /// slot: the target's position (0-based), or paths_.Size() + k for the k-th zip output.
    long _stagedStore(TYNILockBytes2*& stream, const TYNUnicodeString& path, uint32_t slot);

    struct Ledger;

    TYNListValTYNUnicodeString paths_;
    TYNListValTYNUnicodeString* corelationIDs_;
    TYNSysSimpleHashTable table_;
    TYNUnicodeString zipDirectory_;
    unsigned char initialised_ = 0;
    Entry* entries_ = nullptr;
    TYNListValTYNUnicodeString zipOutputs_;
    unsigned char duplicateNames_ = 0;
    /// Which slots were committed, told by the stores themselves (which may outlive the sink).
    std::shared_ptr<Ledger> ledger_;
};
