// The library's version string, generated from the project's version.
#include "TYNPLXClientVersion.h"

extern "C" const char* TYNPLXClientVersion() {
    return TYNPLXCLIENT_VERSION;
}
