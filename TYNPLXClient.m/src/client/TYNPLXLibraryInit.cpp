// Start and stop of the library. Loading it builds the known-server map, the error book and
// the tracing mutex and binds the zstd library, in that order; unloading destroys the map, the
// book and the mutex. All four live in this one translation unit's initialiser, so the order
// does not depend on the order in which the object files are linked.
#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXZstd.h"

namespace {

class TYNPLXLibraryLifetime {
public:
    TYNPLXLibraryLifetime() {
        TYNPLXClient::_createKnownServerMap();
        TYNPLXClientErrors::_createErrorBook();
        TYNPLXClientTracing::_createTracingMutex();
        TYNPLXZstdLoad();
    }
    ~TYNPLXLibraryLifetime() {
        TYNPLXClient::_destroyKnownServerMap();
        TYNPLXClientErrors::_destroyErrorBook();
        TYNPLXClientTracing::_destroyTracingMutex();
    }
    TYNPLXLibraryLifetime(const TYNPLXLibraryLifetime&) = delete;
    TYNPLXLibraryLifetime& operator=(const TYNPLXLibraryLifetime&) = delete;
};

const TYNPLXLibraryLifetime libraryLifetime;

} // namespace
