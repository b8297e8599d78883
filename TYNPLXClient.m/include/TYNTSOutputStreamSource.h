/// @file
/// The sink of an asynchronous check-out: it is asked for byte stores from the transport's
/// callback thread, so names arrive as TYNSysTSUnicodeString. The TYNUnicodeString forms of the
/// base interface convert and forward.
#pragma once

#include "TYNPLXStreams.h"

/// A sink whose stores are asked for on the library's threads; implement the
/// TYNSysTSUnicodeString forms.
class TYN_EXPORT TYNTSOutputStreamSource : public TYNOutputStreamSource {
public:
    /// Constructors and assignment copy nothing but the interface.
    ///@{
    TYNTSOutputStreamSource() = default;
    TYNTSOutputStreamSource(const TYNTSOutputStreamSource&) = default;
    TYNTSOutputStreamSource& operator=(const TYNTSOutputStreamSource&) = default;
    ///@}

    /// Converts the name and forwards to the thread-safe form.
    long getOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& name, int zip) override;
    /// Converts the ID and forwards to the thread-safe form.
    long getCorelatedOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& corelationId) override;
    /// Destroys the sink; the library never deletes a caller's sink.
    ~TYNTSOutputStreamSource() override = default;
    /// As TYNOutputStreamSource::getOutStream, called on a library thread.
    virtual long getOutStream(TYNILockBytes2*& stream, const TYNSysTSUnicodeString& name, int zip) = 0;
    /// As TYNOutputStreamSource::getCorelatedOutStream (default E_NOTIMPL), on a library thread.
    virtual long getCorelatedOutStream(TYNILockBytes2*& stream, const TYNSysTSUnicodeString& corelationId);
    /// Number of files the sink expects; the library never calls it.
    virtual int getStreamCount() = 0;
};
