/// @file
/// The response object of one asynchronous check-out: the receiver that the transport calls on
/// its callback thread. The body handling itself - status and special headers, the content
/// decoder, the body manager, the final status - is the check-out core that the synchronous
/// check-out uses as well; this object adds the client's lifetime, the sender's mutex and the
/// reference count.
#pragma once

#include "TYNHttpClient.h"
#include "TYNIPLXClientMonitorTS.h"
#include "TYNPLXClient.h"
#include "TYNPLXStreams.h"

class TYNMutex;
class TYNPLXCheckoutCore;
class TYNPLXClientTracing;

class TYN_EXPORT TYNPLXHttpAsyncObject : public TYNHttpAsyncObject {
public:
    /// Takes a reference on monitor. Owns mutex and statistics, and client when ownsClient is set.
    TYNPLXHttpAsyncObject(TYNHttpAsyncClient* client, TYNOutputStreamSource* sink, unsigned char checksum,
                          TYNPLXClient::StreamHandler handler, TYNIPLXClientMonitorTS* monitor,
                          unsigned char ownsClient, TYNUnicodeString& name, TYNMutex* mutex,
                          TYNPLXClientTracing* statistics);
    /// A copy would own the same client, mutex and manager twice.
    TYNPLXHttpAsyncObject(const TYNPLXHttpAsyncObject&) = delete;
    TYNPLXHttpAsyncObject& operator=(const TYNPLXHttpAsyncObject&) = delete;
    ~TYNPLXHttpAsyncObject() override;

    long SendCallBack(int index, TYNHttpAsyncSendInfo* info) override;
    long HeaderCallBack(int index, void* info) override;
    long ReceiveCallBack(int index, TYNHttpAsyncReceiveInfo* info) override;

    /// Drops the monitor without reporting anything more to it (after a failed send).
    void Forget();
    /// Hands the client back to the caller, who destroys it (teardown after a failed
    /// registration, header set-up or send): the object no longer destroys it.
    TYNHttpAsyncClient* DetachClient();

protected:
    /// Header lookup: frees buffer, then asks the client. A negative answer or no buffer means
    /// the header is absent; when required, that is pushed to the monitor. Virtual so that a
    /// test can answer from a header set in memory.
    virtual long GetResponseHeaders(TYNHttpAsyncClient& client, char*& buffer, uint64_t* length,
                                    uint64_t* index, unsigned long level, const char* name,
                                    unsigned char required);
    /// The answer for an absent header: pushes the lookup failure when the header is required.
    long _missingHeader(long result, const char* name, unsigned char required);

private:
    friend struct TYNPLXHttpAsyncObjectTestPeer;
    struct HeaderSource;

    TYNHttpAsyncClient* _client;
    unsigned char _ownsClient;
    TYNUnicodeString _name;
    TYNMutex* _mutex;
    TYNPLXCheckoutCore* _core;
};
