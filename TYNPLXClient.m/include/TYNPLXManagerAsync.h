/// @file
/// Base of the two check-out body managers: the 4096-byte save buffer in which an unfinished
/// line or footer waits for the next block, the checksum flag, the monitor, the name that
/// prefixes every message, and the statistics object.
#pragma once

#include "TYNIPLXClientMonitorTS.h"

#include <cstdint>

class TYNPLXClientTracing;

class TYN_EXPORT TYNPLXManagerAsync {
public:
    static constexpr uint32_t kSaveBufferCapacity = 4096;

    TYNPLXManagerAsync(TYNIPLXClientMonitorTS* monitor, unsigned char checksum, TYNUnicodeString name,
                       TYNPLXClientTracing* statistics);
    /// A copy would share the save buffer and free it twice.
    TYNPLXManagerAsync(const TYNPLXManagerAsync&) = delete;
    TYNPLXManagerAsync& operator=(const TYNPLXManagerAsync&) = delete;

    /// Consumes the next block of the body; length 0 means that the body has ended. Negative on
    /// failure, which ends the transfer.
    virtual long read(char* data, unsigned int length) = 0;
    virtual ~TYNPLXManagerAsync();

protected:
    char* _saveBuffer;
    uint32_t _saveBufferCapacity = kSaveBufferCapacity;
    uint32_t _savedLength = 0;
    unsigned char _checksum;
    TYNIPLXClientMonitorTS* _monitor; // not owned: the response object holds the reference
    TYNUnicodeString _name;
    TYNPLXClientTracing* _statistics; // not owned, may be null
};
