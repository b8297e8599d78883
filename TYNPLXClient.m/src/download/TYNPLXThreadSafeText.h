// The text that the thread-safe monitor and sink forward from their TYNUnicodeString forms: a
// copy that may cross threads.
#pragma once

#include "TYNUnicodeString.h"

inline TYNSysTSUnicodeString TYNPLXThreadSafeCopy(const TYNUnicodeString& text) {
    TYNSysTSUnicodeString copy;
    RZV::Copy(copy, text);
    return copy;
}
