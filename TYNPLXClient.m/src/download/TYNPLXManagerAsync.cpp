// Base of the body managers: owns the save buffer.
#include "TYNPLXManagerAsync.h"

#include <new>

TYNPLXManagerAsync::TYNPLXManagerAsync(TYNIPLXClientMonitorTS* monitor, unsigned char checksum,
                                       TYNUnicodeString name, TYNPLXClientTracing* statistics)
    : _saveBuffer(new char[kSaveBufferCapacity]), _checksum(checksum), _monitor(monitor),
      _name(std::move(name)), _statistics(statistics) {}

TYNPLXManagerAsync::~TYNPLXManagerAsync() {
    // The buffer came from new[] in the constructor, so it needs delete[]; the monitor and the
    // statistics are kept as plain pointers and not freed here.
    delete[] _saveBuffer;
    _saveBuffer = nullptr;
}
