// Default operations of the thread-safe sink: names are converted into strings that may cross
// threads and forwarded to the thread-safe forms.
#include "TYNTSOutputStreamSource.h"

#include "TYNPLXThreadSafeText.h"

long TYNTSOutputStreamSource::getOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& name, int zip) {
    return getOutStream(stream, TYNPLXThreadSafeCopy(name), zip);
}

long TYNTSOutputStreamSource::getCorelatedOutStream(TYNILockBytes2*& stream,
                                                    const TYNUnicodeString& corelationId) {
    return getCorelatedOutStream(stream, TYNPLXThreadSafeCopy(corelationId));
}

long TYNTSOutputStreamSource::getCorelatedOutStream(TYNILockBytes2*& stream,
                                                    const TYNSysTSUnicodeString& corelationId) {
    (void)stream;
    (void)corelationId;
    return E_NOTIMPL;
}
