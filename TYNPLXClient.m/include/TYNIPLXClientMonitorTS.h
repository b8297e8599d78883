/// @file
/// The monitor of an asynchronous check-out. Its calls come from the transport's callback
/// thread, so its string arguments travel as TYNSysTSUnicodeString; the TYNUnicodeString forms
/// convert and forward to those. A caller implements either the thread-safe forms of StartFile
/// and PushError and inherits the converting ones, or overrides the TYNUnicodeString forms.
///
/// Lifetime is governed by AddRef/Release (no virtual destructor): the library takes one
/// reference when a response object is created and drops it when the transfer has ended.
#pragma once

#include "TYNUnicodeString.h"

#include <cstdint>

class TYN_EXPORT TYNIPLXClientMonitorTS {
public:
    TYNIPLXClientMonitorTS() = default;
    TYNIPLXClientMonitorTS(const TYNIPLXClientMonitorTS&) = default;
    TYNIPLXClientMonitorTS(TYNIPLXClientMonitorTS&&) = default;
    TYNIPLXClientMonitorTS& operator=(const TYNIPLXClientMonitorTS&) = default;
    TYNIPLXClientMonitorTS& operator=(TYNIPLXClientMonitorTS&&) = default;

    virtual long QueryInterface(const void* iid, void** object);
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    virtual long StartTransfer(uint64_t totalBytes, int fileCount) = 0;
    virtual long StartFile(TYNUnicodeString& name, uint64_t size);
    virtual long StartFile(TYNSysTSUnicodeString name, uint64_t size);
    virtual long EndFile() = 0;
    /// A negative answer stops the transfer with that code.
    virtual long Progress(uint64_t bytes) = 0;
    /// The last call of a transfer, right after SetStatus.
    virtual long EndTransfer() = 0;
    virtual long PushError(TYNUnicodeString& context, TYNUnicodeString& message);
    virtual long PushError(TYNSysTSUnicodeString context, TYNSysTSUnicodeString message);
    /// The final status of the transfer: 0 when every file was written and verified.
    virtual long SetStatus(long status) = 0;

protected:
    ~TYNIPLXClientMonitorTS() = default;
};
