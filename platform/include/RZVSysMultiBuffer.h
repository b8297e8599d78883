// In-memory byte sink made of equal-sized buffers. Buffer indices stay stable after FlushBuffer:
// the count and GetSize keep counting the buffers already given back.
#pragma once

#include "TYNTypes.h"

#include <cstdint>

class RZVSysMultiBuffer {
public:
    // Appends bytes, filling the last buffer and adding new ones as needed.
    virtual long Write(const void* data, uint64_t length) = 0;
    // All bytes ever written.
    virtual long GetSize(uint64_t& total) = 0;
    // Number of buffers ever allocated (at least 1: the first exists from creation) and their size.
    virtual long GetBuffersInfo(int& count, uint32_t& bufferSize) = 0;
    // Start of buffer index (0-based); E_FAIL for a flushed or unknown index.
    virtual long GetBuffer(int index, char*& pointer) = 0;
    // Gives back every buffer before index (index <= 0 does nothing).
    virtual long FlushBuffer(int index) = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~RZVSysMultiBuffer() = default;
};

// A new multibuffer of bufferSize-byte buffers; flags is ignored. 0 or E_OUTOFMEMORY/E_INVALIDARG.
long RZVSysCreateMultiBuffer(RZVSysMultiBuffer** buffer, uint32_t bufferSize, int flags);
