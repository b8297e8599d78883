// What the check-out core and both body managers share: the UTF-8 conversion of header values
// and lines, the length parser, the error report, the choice of the target's store from the sink,
// and the timed write into it. Each reports its own failure to the monitor. Nothing here throws.
#pragma once

#include "TYNILockBytes2.h"
#include "TYNIPLXClientMonitorTS.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXStreams.h"
#include "TYNPLXTargetStore.h"

#include <cstdint>

namespace TYNPLXBodyManagerHelpers {

// The file name of a Content-Disposition value follows this text (the parameter and its
// opening quote).
constexpr char kFileNameOpening[] = "filename=\"";
constexpr long kFileNameOpeningLength = sizeof kFileNameOpening - 1;

// Valid UTF-8 bytes into result (a positive answer of the platform's check counts as valid and
// leaves result as it is); on failure pushes name + " : buildFromUTF8 failed for " + what to the
// monitor directly, without the ERROR print, and answers E_FAIL.
long BuildFromUTF8(TYNIPLXClientMonitorTS& monitor, const TYNUnicodeString& name, TYNUnicodeString& result,
                   const TYNUnicodeString& what, const char* bytes, uint64_t length);

// A plain decimal unsigned 64-bit number, blanks around it ignored; a sign, a second token or
// an overflow fails with name + " : bad content length: " + text pushed.
long ParseLength(TYNIPLXClientMonitorTS& monitor, const TYNUnicodeString& name, const TYNUnicodeString& text,
                 uint64_t* value);

// Prints message at the ERROR level, then hands it to the monitor; always 0.
long PushError(TYNIPLXClientMonitorTS& monitor, const TYNUnicodeString& context,
               const TYNUnicodeString& message);

// The store of one target: by correlation id when there is one, by file name when there is none
// or the sink does not serve ids (E_NOTIMPL). Any other answer of the correlated request is the
// answer. store is null unless the answer is a success.
long OpenTargetStore(TYNOutputStreamSource& sink, const TYNUnicodeString& corelationId,
                     const TYNUnicodeString& fileName, int zip, TYNILockBytes2*& store);

// The extra line of a failed write, flush, close or commit: which file (the context), and why,
// when the target's store can tell: prefix + "Cannot write " + the reason.
void PushStoreFailure(TYNIPLXClientMonitorTS* monitor, const TYNPLXTargetStore* target,
                      const TYNUnicodeString& fileName, const TYNUnicodeString& prefix);

// One write into a target's store, the time it takes counted as writing. True when every byte
// went in; code then holds the store's answer, otherwise the failure (E_FAIL for a short write).
inline bool WriteAll(TYNILockBytes2& store, uint64_t offset, const char* data, uint32_t count,
                     TYNPLXClientTracing* statistics, long& code) {
    uint32_t done = 0;
    if (statistics)
        statistics->WriteStart();
    code = store.WriteAt(offset, data, count, &done);
    if (statistics)
        statistics->WriteEnd();
    if (TYNFailed(code) || done != count) {
        if (!TYNFailed(code))
            code = E_FAIL;
        return false;
    }
    return true;
}

} // namespace TYNPLXBodyManagerHelpers
