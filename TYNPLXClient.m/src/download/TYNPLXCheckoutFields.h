// Form fields that every check-out request adds to the caller's lists: the job ticket, and
// for the plain and zip encodings the zip-stream flag. A field the caller already gave keeps
// the caller's value.
#pragma once

#include "TYNPLXClient.h"

inline void TYNPLXAppendCheckoutFields(TYNListValTYNUnicodeString& names, TYNListValTYNUnicodeString& values,
                                       const TYNUnicodeString& jobTicket,
                                       TYNPLXClient::StreamHandler handler) {
    const TYNUnicodeString ticketField = TYNUnicodeString("__plx__") + "jobTicket";
    if (names.Locate(ticketField) == 0) {
        names.Append(ticketField);
        values.Append(jobTicket);
    }
    const TYNUnicodeString zipField = TYNUnicodeString("__plx__") + "zipStream";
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
