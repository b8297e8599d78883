/// @file
/// Base of the two check-out body managers: the 4096-byte save buffer in which an unfinished
/// line or footer waits for the next block, the checksum flag, the monitor, the name that
/// prefixes every message, and the statistics object.
#pragma once

#include "TYNIPLXClientMonitorTS.h"

#include <cstdint>

class TYNPLXClientTracing;

/// The base of the check-out body managers: consumes the body block by block (on the thread that
/// delivers it), writes the files and reports to the thread-safe monitor.
class TYN_EXPORT TYNPLXManagerAsync {
public:
    /// The size of the buffer that keeps pieces of headers and footers across blocks.
    static constexpr uint32_t kSaveBufferCapacity = 4096;

    /// A manager reporting to monitor (not owned) under name; checksum set: footers are checked.
    TYNPLXManagerAsync(TYNIPLXClientMonitorTS* monitor, unsigned char checksum, TYNUnicodeString name,
                       TYNPLXClientTracing* statistics);
    /// A copy would share the save buffer and free it twice.
    TYNPLXManagerAsync(const TYNPLXManagerAsync&) = delete;
    TYNPLXManagerAsync& operator=(const TYNPLXManagerAsync&) = delete;

    /// Consumes the next block of the body; length 0 means that the body has ended. Negative on
    /// failure, which ends the transfer.
    virtual long read(char* data, unsigned int length) = 0;
    /// Frees the save buffer.
    virtual ~TYNPLXManagerAsync();

protected:
    char* _saveBuffer;                                  ///< pieces kept across blocks
    uint32_t _saveBufferCapacity = kSaveBufferCapacity; ///< its size
    uint32_t _savedLength = 0;                          ///< bytes kept in it
    unsigned char _checksum;                            ///< whether footers are checked
    TYNIPLXClientMonitorTS* _monitor; ///< not owned: the response object holds the reference
    TYNUnicodeString _name;           ///< the name of the transfer, for messages
    TYNPLXClientTracing* _statistics; ///< not owned, may be null
};
