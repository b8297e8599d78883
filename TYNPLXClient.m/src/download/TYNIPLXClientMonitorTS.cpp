// Default operations of the thread-safe monitor: the TYNUnicodeString forms convert their
// arguments into strings that may cross threads and forward them.
#include "TYNIPLXClientMonitorTS.h"

#include "TYNPLXThreadSafeText.h"

long TYNIPLXClientMonitorTS::QueryInterface(const void* iid, void** object) {
    (void)iid;
    (void)object;
    return E_FAIL;
}

long TYNIPLXClientMonitorTS::StartFile(TYNUnicodeString& name, uint64_t size) {
    return StartFile(TYNPLXThreadSafeCopy(name), size);
}

// The public signature takes the name by value.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
long TYNIPLXClientMonitorTS::StartFile(TYNSysTSUnicodeString name, uint64_t size) {
    (void)name;
    (void)size;
    return E_NOTIMPL;
}

long TYNIPLXClientMonitorTS::PushError(TYNUnicodeString& context, TYNUnicodeString& message) {
    return PushError(TYNPLXThreadSafeCopy(context), TYNPLXThreadSafeCopy(message));
}

// The public signature takes both texts by value.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
long TYNIPLXClientMonitorTS::PushError(TYNSysTSUnicodeString context, TYNSysTSUnicodeString message) {
    (void)context;
    (void)message;
    return E_NOTIMPL;
}
