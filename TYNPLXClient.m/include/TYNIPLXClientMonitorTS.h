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

/// The thread-safe monitor of TYNPLXAsyncClient::Checkout (see the file description). Every call
/// arrives on a library thread, never on the thread that started the check-out; the order is
/// StartTransfer, per file StartFile, Progress..., EndFile, then SetStatus and EndTransfer.
class TYN_EXPORT TYNIPLXClientMonitorTS {
public:
    /// Constructors and assignment copy nothing but the interface.
    ///@{
    TYNIPLXClientMonitorTS() = default;
    TYNIPLXClientMonitorTS(const TYNIPLXClientMonitorTS&) = default;
    TYNIPLXClientMonitorTS(TYNIPLXClientMonitorTS&&) = default;
    TYNIPLXClientMonitorTS& operator=(const TYNIPLXClientMonitorTS&) = default;
    TYNIPLXClientMonitorTS& operator=(TYNIPLXClientMonitorTS&&) = default;
    ///@}

    /// No interfaces beyond this one: the default answers E_FAIL and leaves object untouched.
    virtual long QueryInterface(const void* iid, void** object);
    /// Reference counting: the library takes one reference (AddRef) while a transfer uses the
    /// monitor and drops it (Release) after EndTransfer.
    ///@{
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    ///@}
    /// The transfer of fileCount files holding totalBytes bytes begins.
    virtual long StartTransfer(uint64_t totalBytes, int fileCount) = 0;
    /// The file name of size bytes begins. The library calls the thread-safe form; the
    /// TYNUnicodeString form converts and forwards to it by default.
    ///@{
    virtual long StartFile(TYNUnicodeString& name, uint64_t size);
    virtual long StartFile(TYNSysTSUnicodeString name, uint64_t size);
    ///@}
    /// The current file is done (written, verified and committed, or discarded).
    virtual long EndFile() = 0;
    /// bytes more bytes of the current file were written: a delta, not a running total. A
    /// negative answer stops the transfer with that code (any negative value, E_ABORT included).
    virtual long Progress(uint64_t bytes) = 0;
    /// The last call of a transfer, right after SetStatus.
    virtual long EndTransfer() = 0;
    /// An error of the transfer: message is the text, context where it arose. The library calls
    /// the thread-safe form; the TYNUnicodeString form converts and forwards to it by default.
    ///@{
    virtual long PushError(TYNUnicodeString& context, TYNUnicodeString& message);
    virtual long PushError(TYNSysTSUnicodeString context, TYNSysTSUnicodeString message);
    ///@}
    /// The final status of the transfer: 0 when every file was written and verified.
    virtual long SetStatus(long status) = 0;

protected:
    /// Not virtual: the monitor ends through Release, never through the library deleting it.
    ~TYNIPLXClientMonitorTS() = default;
};
