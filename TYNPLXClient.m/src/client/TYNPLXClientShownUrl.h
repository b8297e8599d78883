// The form in which the client core shows a URL in traces and messages: user information
// ("user:password@") is replaced by "***@", so that credentials embedded in a URL never reach a
// trace line or the error book. Other URLs are shown unchanged.
#pragma once

#include "TYNUnicodeString.h"

inline TYNUnicodeString TYNPLXShownUrl(const TYNUnicodeString& url) {
    const long scheme = url.SearchSubString("://", 0, TYNUnicodeString::SearchForward);
    if (scheme < 0)
        return url;
    const long hostStart = scheme + 3;
    long hostEnd = url.Length();
    for (long i = hostStart; i < url.Length(); ++i) {
        const char16_t c = url[i];
        if (c == u'/' || c == u'?' || c == u'#') {
            hostEnd = i;
            break;
        }
    }
    long at = -1;
    for (long i = hostStart; i < hostEnd; ++i)
        if (url[i] == u'@')
            at = i;
    if (at < 0)
        return url;
    return url.SubString(0, hostStart) + "***@" + url.SubString(at + 1);
}
