// The directory check-out sink: a bare server name N becomes the staged store of directory/N.
#include "TYNDirectoryOutputStreamSource.h"

#include "TYNCommitLedger.h"
#include "TYNPLXClientErrors.h"
#include "TYNSystem.h"
#include "TYNZipOutputName.h"

#include <string>

// Opens one staged store for each accepted name under a fixed directory and keeps account of what
// became of it. getOutStream is the only writer: a refused name goes to refused_, an opened one to
// seen_ and targets_, and its position in targets_ is also its ledger slot. The store gets the
// ledger and that slot as its commit listener, and getDeliveredTargets later filters the targets
// by slot. One mutex guards the three lists, and the getters return copies made under it.
struct TYNDirectoryOutputStreamSource::Ledger final : TYNCommitLedger {};

TYNDirectoryOutputStreamSource::TYNDirectoryOutputStreamSource(const TYNUnicodeString& directory)
    : directory_(directory), ledger_(std::make_shared<Ledger>()) {}

TYNDirectoryOutputStreamSource::~TYNDirectoryOutputStreamSource() = default;

long TYNDirectoryOutputStreamSource::getOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& name,
                                                  int /*zip*/) {
    stream = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool sentBefore = seen_.count(name.ToUTF8()) != 0;
    // The name is joined to directory_ below, so only a bare file name may pass; a repeated one
    // would aim at a target already handed out.
    if (!TYNIsBareFileName(name) || sentBefore) {
        refused_.Append(name);
        PLX_TRACE_ERROR("TYNDirectoryOutputStreamSource::getOutStream Refusing file name \"%s\"%s",
                        UTF8(name), sentBefore ? " (sent twice)" : " (not a bare file name)");
        return E_INVALIDARG;
    }
    const TYNUnicodeString path = TYNJoinPath(directory_, name);
    const long result = TYNCreateFileILockBytes2(path, &stream, TYN_FILE_STORE_STAGED);
    // Nothing has been recorded yet, so a name whose store did not open may be sent again.
    if (TYNFailed(result) || stream == nullptr)
        return TYNFailed(result) ? result : E_FAIL;
    // Read before the append, the size is the 0-based position of the new target: with two targets
    // listed, the next gets slot 2 and becomes targets_[3].
    const auto slot = static_cast<uint32_t>(targets_.Size());
    seen_.insert(name.ToUTF8());
    targets_.Append(path);
    void* capability = nullptr;
    // Without room in the ledger the check-out goes on; only the account of this target is lost.
    if (ledger_->reserve(slot) && stream->QueryInterface(TYN_IID_ILockBytes2Commit, &capability) >= 0 &&
        capability != nullptr)
        static_cast<TYNILockBytes2Commit*>(capability)->SetCommitListener(ledger_, slot);
    return S_OK;
}

TYNUnicodeString TYNDirectoryOutputStreamSource::getDirectory() const {
    return directory_;
}

TYNListValTYNUnicodeString TYNDirectoryOutputStreamSource::getTargets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
}

TYNListValTYNUnicodeString TYNDirectoryOutputStreamSource::getDeliveredTargets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    TYNListValTYNUnicodeString delivered;
    // The list counts from 1 and the ledger from 0, so targets_[3] is looked up as slot 2.
    for (int k = 1; k <= targets_.Size(); ++k)
        if (ledger_->isCommitted(static_cast<uint32_t>(k - 1)))
            delivered.Append(targets_[k]);
    return delivered;
}

TYNListValTYNUnicodeString TYNDirectoryOutputStreamSource::getRefusedNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}
