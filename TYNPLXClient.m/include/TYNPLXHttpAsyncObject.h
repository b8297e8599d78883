// The response object of one check-out: reads the status and the file server's special
// headers on the first block, picks the body manager (single part or multipart/mixed),
// decodes zstd, hands every block to the manager and at the end reports the final status.
// The asynchronous check-out registers it with its client; the synchronous check-out feeds
// it from its own read loop.
#pragma once

#include "TYNHttpClient.h"
#include "TYNIPLXClientMonitorTS.h"
#include "TYNPLXClient.h"
#include "TYNPLXStreams.h"

class TYNMutex;
class TYNPLXClientTracing;
class TYNPLXManagerAsync;
class TYNPLXZstdDecompressor;

class TYN_EXPORT TYNPLXHttpAsyncObject : public TYNHttpAsyncObject {
public:
    // Takes a reference on monitor. Owns mutex and statistics, and client when ownsClient is set.
    TYNPLXHttpAsyncObject(TYNHttpAsyncClient* client, TYNOutputStreamSource* sink, unsigned char checksum,
                          TYNPLXClient::StreamHandler handler, TYNIPLXClientMonitorTS* monitor,
                          unsigned char ownsClient, TYNUnicodeString& name, TYNMutex* mutex,
                          TYNPLXClientTracing* statistics);
    // A copy would own the same client, mutex and manager twice.
    TYNPLXHttpAsyncObject(const TYNPLXHttpAsyncObject&) = delete;
    TYNPLXHttpAsyncObject& operator=(const TYNPLXHttpAsyncObject&) = delete;
    ~TYNPLXHttpAsyncObject() override;

    long SendCallBack(int index, TYNHttpAsyncSendInfo* info) override;
    long HeaderCallBack(int index, void* info) override;
    long ReceiveCallBack(int index, TYNHttpAsyncReceiveInfo* info) override;

    // Drops the monitor without reporting anything more to it (after a failed send).
    void Forget();
    // Hands the client back to the caller, who destroys it (teardown after a failed
    // registration, header set-up or send): the object no longer destroys it.
    TYNHttpAsyncClient* DetachClient();

protected:
    // Header lookup: frees buffer, then asks the client. A negative answer or no buffer means
    // the header is absent; when required, that is pushed to the monitor. Virtual so that a
    // test can answer from a header set in memory.
    virtual long GetResponseHeaders(TYNHttpAsyncClient& client, char*& buffer, uint64_t* length, uint64_t* index,
                                    unsigned long level, const char* name, unsigned char required);
    // The answer for an absent header: pushes the lookup failure when the header is required.
    long _missingHeader(long result, const char* name, unsigned char required);

private:
    friend class TYNPLXClient;                // the synchronous check-out runs init itself
    friend struct TYNPLXHttpAsyncObjectTestPeer;

    long init(char** headerBuffer);
    long ReceiveCallBackInternal(TYNHttpAsyncReceiveInfo* info, unsigned char& done);
    long clean(long status);

    long _initMultipart(TYNUnicodeString& contentType);
    long _initSinglePart(char*& buffer, uint64_t totalBytes);
    long _deliver(char* data, uint64_t length, unsigned char done);
    long _push(const TYNUnicodeString& message);

    TYNHttpAsyncClient* _client;
    TYNOutputStreamSource* _sink;
    unsigned char _checksum;
    unsigned char _errorBody = 0;
    TYNPLXClient::StreamHandler _handler;
    unsigned char _headersPending = 1;
    TYNPLXManagerAsync* _manager = nullptr;
    TYNIPLXClientMonitorTS* _monitor;
    unsigned char _ownsClient;
    TYNUnicodeString _name;
    TYNMutex* _mutex;
    TYNPLXClientTracing* _statistics;
    TYNPLXZstdDecompressor* _decompressor = nullptr;
    unsigned char _zstdEncoded = 0;   // the body is zstd even when no decompressor could be made
    unsigned char _zipBody = 0;       // single-part body carrying a zip archive of all files
};
