// What both check-outs share before the request goes out: the form fields that every request
// adds, the last two argument checks, the local copy of the caller's options and the retry mark.
//
// Form fields that every check-out request adds to the caller's lists: the job ticket, and
// for the plain and zip encodings the zip-stream flag. A field the caller already gave keeps
// the caller's value.
#pragma once

#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"
#include "client/TYNPLXClientHeaderLines.h"

inline void TYNPLXAppendCheckoutFields(TYNListValTYNUnicodeString& names, TYNListValTYNUnicodeString& values,
                                       const TYNUnicodeString& jobTicket,
                                       TYNPLXClient::StreamHandler handler) {
    const TYNUnicodeString ticketField = TYNUnicodeString(kPLXFieldPrefix) + "jobTicket";
    if (names.Locate(ticketField) == 0) {
        names.Append(ticketField);
        values.Append(jobTicket);
    }
    const TYNUnicodeString zipField = TYNUnicodeString(kPLXFieldPrefix) + "zipStream";
    if (names.Locate(zipField) != 0)
        return;
    if (handler == TYNPLXClient::StreamHandlerPlain) {
        names.Append(zipField);
        values.Append("false");
    } else if (handler == TYNPLXClient::StreamHandlerZip) {
        names.Append(zipField);
        values.Append("true");
    }
}

// Option key whose presence marks a request as the retry of a failed send.
inline constexpr const char* kTYNPLXRetryNotAllowed = "PLX_RETRY_NOT_ALLOWED";

// The argument checks that both check-outs make last, in this order; each failure is recorded
// under the cookie with E_INVALIDARG.
inline long TYNPLXCheckTicketAndUrl(const TYNUnicodeString& cookie, const TYNUnicodeString& jobTicket,
                                    const TYNUnicodeString& url) {
    if (jobTicket.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty job ticket ");
    if (url.IsEmpty())
        return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, "Empty checkout URL ");
    return 0;
}

// The capability step of a check-out: the server's answer may come from the cache, no ping is
// forced, and the zstd answer is not asked for.
inline constexpr unsigned char kTYNPLXLatencyUseCache = 1;
inline constexpr unsigned char kTYNPLXLatencyForcePing = 0;

// Number of buckets of the local copy of the caller's options.
inline constexpr int kTYNPLXLocalOptionBuckets = 10;

// The caller's dictionary is never changed: the retry mark goes into a copy.
inline void TYNPLXCopyOptions(TYNHashDico& copy, const TYNHashDico* options) {
    if (options != nullptr)
        for (const auto& entry : *options)
            copy.Put(entry.first, entry.second);
}

// Marks the local options of a request as the retry of a failed send.
inline void TYNPLXMarkRetry(TYNHashDico& options) {
    static const TYNUnicodeString value("true");
    options.Put(kTYNPLXRetryNotAllowed, const_cast<TYNUnicodeString*>(&value));
}
