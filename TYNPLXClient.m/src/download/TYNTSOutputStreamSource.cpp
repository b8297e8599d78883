// Default operations of the thread-safe sink: names are converted into strings that may cross
// threads and forwarded to the thread-safe forms.
#include "TYNTSOutputStreamSource.h"

long TYNTSOutputStreamSource::getOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& name, int zip) {
    TYNSysTSUnicodeString copy;
    RZV::Copy(copy, name);
    return getOutStream(stream, copy, zip);
}

long TYNTSOutputStreamSource::getCorelatedOutStream(TYNILockBytes2*& stream,
                                                    const TYNUnicodeString& corelationId) {
    TYNSysTSUnicodeString copy;
    RZV::Copy(copy, corelationId);
    return getCorelatedOutStream(stream, copy);
}

long TYNTSOutputStreamSource::getCorelatedOutStream(TYNILockBytes2*& stream,
                                                    const TYNSysTSUnicodeString& corelationId) {
    (void)stream;
    (void)corelationId;
    return E_NOTIMPL;
}
