// The file-backed check-out sink: the server's file names (or correlation ids) lead to the
// caller's target paths through a table built on first use.
#include "TYNFileOutputStreamSource.h"

#include "TYNCommitLedger.h"
#include "TYNFileInputStreamSource.h"
#include "TYNPLXClientErrors.h"
#include "TYNSystem.h"
#include "TYNZipOutputName.h"

#include <new>

namespace {
// Each path has two entries, one under its file name and one under its correlation id, and the
// table as many buckets.
constexpr int kEntriesPerPath = 2;
} // namespace

// Slots number the targets in one row: the n caller paths take 0 to n - 1, and the zip outputs
// follow from n on.
struct TYNFileOutputStreamSource::Ledger final : TYNCommitLedger {};

// Only the bucket count is settled here, 10 for five paths and 2 for none; the entries wait for
// _Init. The correlation ids are kept as a pointer, so the caller's list must outlive its use by
// this sink.
TYNFileOutputStreamSource::TYNFileOutputStreamSource(TYNListValTYNUnicodeString& paths,
                                                     TYNUnicodeString& zipDirectory,
                                                     TYNListValTYNUnicodeString* corelationIDs)
    : paths_(paths), corelationIDs_(corelationIDs),
      table_(kEntriesPerPath * (paths.Size() > 0 ? paths.Size() : 1), &_hashEntry, &_compareEntries),
      zipDirectory_(zipDirectory), ledger_(std::make_shared<Ledger>()) {}

TYNFileOutputStreamSource::~TYNFileOutputStreamSource() {
    // The table holds addresses inside entries_, so it is emptied before the array is freed.
    table_.RemoveAll();
    delete[] entries_;
}

// The key of an entry is its correlation id when it has one, otherwise its file name; a null entry
// counts as an empty key. _compareEntries must pick the key in the same way, or equal entries
// would land in different buckets.
unsigned int TYNFileOutputStreamSource::_hashEntry(void* entry) {
    const auto* e = static_cast<const Entry*>(entry);
    if (e == nullptr)
        return TYNUnicodeString().ComputeHashKey();
    return e->corelationID ? e->corelationID->ComputeHashKey() : e->fileName.ComputeHashKey();
}

// Answers 1 for equal keys and 0 otherwise. An entry keyed by id can match one keyed by name,
// since only the text of the keys is compared.
int TYNFileOutputStreamSource::_compareEntries(void* a, void* b) {
    const auto* x = static_cast<const Entry*>(a);
    const auto* y = static_cast<const Entry*>(b);
    const TYNUnicodeString empty;
    const TYNUnicodeString& kx = x == nullptr ? empty : (x->corelationID ? *x->corelationID : x->fileName);
    const TYNUnicodeString& ky = y == nullptr ? empty : (y->corelationID ? *y->corelationID : y->fileName);
    return kx.Compare(ky) == 2 ? 1 : 0;
}

// The file name of a target path is the input source's: its failures are traced under its name.
long TYNFileOutputStreamSource::_getFileName(const TYNUnicodeString& path, TYNUnicodeString& name) {
    return TYNFileInputStreamSource::_getFileName(path, name);
}

// Gives each path an entry under its name and, when ids were supplied, a second one under its id.
// Both carry the same path and slot, so either way of asking leads to the same target.
long TYNFileOutputStreamSource::_Init() {
    if (initialised_)
        return S_OK;
    initialised_ = 1;
    const int n = paths_.Size();
    // Ids are paired with paths by position, so each path needs one; surplus ids are ignored.
    if (corelationIDs_ != nullptr && corelationIDs_->Size() < n) {
        PLX_TRACE_ERROR("TYNFileOutputStreamSource::_Init The number of CorelationID is lesser than the "
                        "number of the paths");
        return E_FAIL;
    }
    // The first half of the array holds the name entries and the second half the id entries. With
    // three paths, path 2 uses entries_[1] and entries_[4], both with slot 1. The array is never
    // resized, because the table keeps the addresses of its elements.
    entries_ = new (std::nothrow) Entry[static_cast<size_t>(n > 0 ? kEntriesPerPath * n : 1)];
    if (entries_ == nullptr)
        return E_OUTOFMEMORY;

    for (int k = 1; k <= n; ++k) {
        Entry& byName = entries_[k - 1];
        long result = _getFileName(paths_[k], byName.fileName);
        if (TYNFailed(result))
            return result;
        // The address of the list element is stored, not a copy, so paths_ must not change once
        // the table is built.
        byName.path = &paths_[k];
        byName.slot = static_cast<uint32_t>(k - 1);

        int inserted = table_.Insert(&byName);
        if (inserted < 0) {
            PLX_TRACE_ERROR(
                "TYNFileOutputStreamSource::_Init Insert in TYNSysSimpleHashTable returned invalid code: %d",
                inserted);
            return E_FAIL;
        }
        if (inserted == 0) {
            if (corelationIDs_ == nullptr) {
                PLX_TRACE_ERROR("TYNFileOutputStreamSource::_Init Duplicate entry %s", UTF8(byName.fileName));
                return E_FAIL;
            }
            // Building goes on so that every id gets its entry; getOutStream refuses to serve
            // while this flag is set, getCorelatedOutStream does not look at it.
            duplicateNames_ = 1;
        }
        if (corelationIDs_ != nullptr) {
            Entry& byId = entries_[n + k - 1];
            byId = {byName.fileName, &paths_[k], &(*corelationIDs_)[k], static_cast<uint32_t>(k - 1)};
            inserted = table_.Insert(&byId);
            // Names and ids share one table, so an id has to differ from every name and id entered
            // before it. Unlike a repeated name, a repeated id has no other key to fall back on.
            if (inserted != 1) {
                PLX_TRACE_ERROR("TYNFileOutputStreamSource::_Init Insert in TYNSysSimpleHashTable returned "
                                "invalid code: %d",
                                inserted);
                return E_FAIL;
            }
        }
    }
    return S_OK;
}

long TYNFileOutputStreamSource::_openIlb2(TYNILockBytes2*& stream, const TYNUnicodeString* path,
                                          uint32_t slot) {
    if (path == nullptr) {
        PLX_TRACE_ERROR("TYNFileOutputStreamSource::_openIlb2 Path is null");
        return E_FAIL;
    }
    return _stagedStore(stream, *path, slot);
}

// Shared by caller paths and zip outputs: opens the staged store, then registers the ledger as its
// commit listener under slot, so that getDeliveredTargets can tell which targets were committed.
long TYNFileOutputStreamSource::_stagedStore(TYNILockBytes2*& stream, const TYNUnicodeString& path,
                                             uint32_t slot) {
    const long result = TYNCreateFileILockBytes2(path, &stream, TYN_FILE_STORE_STAGED);
    if (TYNFailed(result) || stream == nullptr)
        return result;
    void* capability = nullptr;
    // Without room in the ledger the check-out goes on; only the account of this target is lost.
    if (ledger_ && ledger_->reserve(slot) &&
        stream->QueryInterface(TYN_IID_ILockBytes2Commit, &capability) >= 0 && capability != nullptr)
        static_cast<TYNILockBytes2Commit*>(capability)->SetCommitListener(ledger_, slot);
    return S_OK;
}

// With zip below 1 the name is looked up among the caller's paths; from 1 on it names a new file
// in the zip directory.
long TYNFileOutputStreamSource::getOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& name, int zip) {
    stream = nullptr;
    long result = _Init();
    if (TYNFailed(result))
        return result;
    // Checked before zip is looked at, so with repeated names zip outputs are refused too.
    if (duplicateNames_) {
        PLX_TRACE_ERROR(
            "This Checkout has duplicate filename, correlate checkout is needed but either the targeted "
            "PLX is from an older version and does not support it, either the correlateIDs were not "
            "given at ticket request");
        return E_FAIL;
    }
    if (zip < 1) {
        // A probe without an id is keyed by its name, in line with _hashEntry.
        Entry probe{name, nullptr, nullptr};
        const auto* entry = static_cast<const Entry*>(table_.Find(&probe));
        if (entry == nullptr) {
            PLX_TRACE_ERROR("TYNFileOutputStreamSource::getOutStream Cannot find path for file %s",
                            UTF8(name));
            return E_FAIL;
        }
        return _openIlb2(stream, entry->path, entry->slot);
    }
    // This name does not come from the caller's table but becomes part of a path, so it must be a
    // bare file name.
    if (!TYNIsBareFileName(name)) {
        PLX_TRACE_ERROR("TYNFileOutputStreamSource::getOutStream Refusing zip output name %s", UTF8(name));
        return E_FAIL;
    }
    const TYNUnicodeString path = TYNZipOutputPath(zipDirectory_, name);
    // Recorded before the store is opened, because the slot below is worked out from the new size.
    // getZOutStreams therefore also lists an output whose store failed to open.
    zipOutputs_.Append(path);
    PLX_TRACE_INFO("TYNFileOutputStreamSource::getOutStream Creating Zip output file");
    // With three paths, the first zip output gets 3 + 1 - 1 = slot 3, right after the path slots 0
    // to 2.
    return _stagedStore(stream, path, static_cast<uint32_t>(paths_.Size() + zipOutputs_.Size() - 1));
}

long TYNFileOutputStreamSource::getCorelatedOutStream(TYNILockBytes2*& stream,
                                                      const TYNUnicodeString& corelationID) {
    stream = nullptr;
    // Built without correlation ids, the sink serves files by name only: the caller then asks
    // by name, as with a sink that does not implement correlated streams.
    if (corelationIDs_ == nullptr)
        return E_NOTIMPL;
    long result = _Init();
    if (TYNFailed(result))
        return result;
    // The id pointer makes the id the key of the probe; the empty name is not looked at. The probe
    // lives only for this lookup, so pointing at the argument is enough.
    Entry probe{TYNUnicodeString(), nullptr, &corelationID};
    const auto* entry = static_cast<const Entry*>(table_.Find(&probe));
    if (entry == nullptr) {
        PLX_TRACE_ERROR(
            "TYNFileOutputStreamSource::getCorelatedOutStream Cannot find path for CorelationID %s",
            UTF8(corelationID));
        return E_FAIL;
    }
    return _openIlb2(stream, entry->path, entry->slot);
}

TYNListValTYNUnicodeString TYNFileOutputStreamSource::getZOutStreams() {
    return zipOutputs_;
}

// Lists the committed caller paths first, then the committed zip outputs, each in list order and
// not in the order of their commits.
TYNListValTYNUnicodeString TYNFileOutputStreamSource::getDeliveredTargets() {
    TYNListValTYNUnicodeString delivered;
    const int n = paths_.Size();
    for (int k = 1; k <= n; ++k)
        if (ledger_->isCommitted(static_cast<uint32_t>(k - 1)))
            delivered.Append(paths_[k]);
    // Mirrors the slot formula of getOutStream: with three paths, zipOutputs_[1] is slot 3. The
    // two must change together.
    for (int k = 1; k <= zipOutputs_.Size(); ++k)
        if (ledger_->isCommitted(static_cast<uint32_t>(n + k - 1)))
            delivered.Append(zipOutputs_[k]);
    return delivered;
}

int TYNFileOutputStreamSource::getStreamCount() {
    return paths_.Size();
}
