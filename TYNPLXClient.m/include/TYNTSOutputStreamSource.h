/// @file
/// The sink of an asynchronous check-out: it is asked for byte stores from the transport's
/// callback thread, so names arrive as TYNSysTSUnicodeString. The TYNUnicodeString forms of the
/// base interface convert and forward.
#pragma once

#include "TYNPLXStreams.h"

class TYN_EXPORT TYNTSOutputStreamSource : public TYNOutputStreamSource {
public:
    TYNTSOutputStreamSource() = default;
    TYNTSOutputStreamSource(const TYNTSOutputStreamSource&) = default;
    TYNTSOutputStreamSource& operator=(const TYNTSOutputStreamSource&) = default;

    long getOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& name, int zip) override;
    long getCorelatedOutStream(TYNILockBytes2*& stream, const TYNUnicodeString& corelationId) override;
    ~TYNTSOutputStreamSource() override = default;
    virtual long getOutStream(TYNILockBytes2*& stream, const TYNSysTSUnicodeString& name, int zip) = 0;
    virtual long getCorelatedOutStream(TYNILockBytes2*& stream, const TYNSysTSUnicodeString& corelationId);
    /// Number of files the sink expects; the library never calls it.
    virtual int getStreamCount() = 0;
};
