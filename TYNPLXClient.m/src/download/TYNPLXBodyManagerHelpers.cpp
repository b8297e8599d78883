// The helpers that the check-out core and both body managers share.
#include "TYNPLXBodyManagerHelpers.h"

namespace TYNPLXBodyManagerHelpers {

long BuildFromUTF8(TYNIPLXClientMonitorTS& monitor, const TYNUnicodeString& name, TYNUnicodeString& result,
                   const TYNUnicodeString& what, const char* bytes, uint64_t length) {
    const long valid = RZVSysUCAlgorithm::IsUTF8(bytes, length);
    if (valid > 0)
        return 0;
    if (valid == 0 && result.BuildFromUTF8(bytes, length) >= 0)
        return 0;
    TYNUnicodeString context;
    TYNUnicodeString message = name + " : buildFromUTF8 failed for " + what;
    monitor.PushError(context, message);
    return E_FAIL;
}

long ParseLength(TYNIPLXClientMonitorTS& monitor, const TYNUnicodeString& name, const TYNUnicodeString& text,
                 uint64_t* value) {
    TYNUnicodeString trimmed = text;
    trimmed.Strip();
    uint64_t parsed = 0;
    bool valid = !trimmed.IsEmpty() && value != nullptr;
    for (long i = 0; valid && i < trimmed.Length(); ++i) {
        const char16_t c = trimmed[i];
        const uint64_t digit = static_cast<uint64_t>(c - u'0');
        if (c < u'0' || c > u'9' || parsed > (UINT64_MAX - digit) / 10) {
            valid = false;
            break;
        }
        parsed = parsed * 10 + digit;
    }
    if (!valid) {
        PushError(monitor, TYNUnicodeString(), name + " : bad content length: " + text);
        return E_FAIL;
    }
    *value = parsed;
    return 0;
}

long PushError(TYNIPLXClientMonitorTS& monitor, const TYNUnicodeString& context,
               const TYNUnicodeString& message) {
    TYNPLXClientTracing::PLXprint("ERROR", "%s", UTF8(message));
    // The monitor's interface takes both texts by reference to non-const.
    TYNUnicodeString contextCopy = context;
    TYNUnicodeString messageCopy = message;
    monitor.PushError(contextCopy, messageCopy);
    return 0;
}

long OpenTargetStore(TYNOutputStreamSource& sink, const TYNUnicodeString& corelationId,
                     const TYNUnicodeString& fileName, int zip, TYNILockBytes2*& store) {
    store = nullptr;
    long answer = E_NOTIMPL;
    if (!corelationId.IsEmpty())
        answer = sink.getCorelatedOutStream(store, corelationId);
    if (corelationId.IsEmpty() || answer == E_NOTIMPL) {
        if (store != nullptr)
            store->Release();
        store = nullptr;
        answer = sink.getOutStream(store, fileName, zip);
    }
    if (TYNFailed(answer) && store != nullptr) {
        store->Release();
        store = nullptr;
    }
    return answer;
}

void PushStoreFailure(TYNIPLXClientMonitorTS* monitor, const TYNPLXTargetStore* target,
                      const TYNUnicodeString& fileName, const TYNUnicodeString& prefix) {
    if (monitor == nullptr || target == nullptr)
        return;
    const TYNUnicodeString why = target->failure();
    if (!why.IsEmpty())
        PushError(*monitor, fileName, prefix + "Cannot write " + why);
}

} // namespace TYNPLXBodyManagerHelpers
