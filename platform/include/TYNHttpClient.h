// HTTP transport: synchronous and asynchronous clients over libcurl, the streamed-body base
// class, the callback receiver base and the process-wide cookie store.
//
// Option numbers, request flags and header-query levels follow WinINet's meaning.
#pragma once

#include "TYNUnicodeString.h"

#include <atomic>
#include <cstdint>
#include <memory>

constexpr unsigned long TYN_HTTP_OPTION_USERNAME = 28;
constexpr unsigned long TYN_HTTP_OPTION_PASSWORD = 29;
constexpr unsigned long TYN_HTTP_OPTION_DECODING = 65;      // one-byte boolean
constexpr unsigned long TYN_HTTP_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr unsigned long TYN_HTTP_ADDREQ_FLAG_COALESCE = 0x40000000;
constexpr unsigned long TYN_HTTP_QUERY_STATUS_CODE = 19;
constexpr unsigned long TYN_HTTP_QUERY_CUSTOM = 65535;

// One delivered block of an asynchronous response.
struct TYNHttpAsyncReceiveInfo {
    int32_t status = 0;     // negative: transport error
    uint32_t count = 0;     // 0 ends the body
    char* data = nullptr;   // malloc'd block; the receiver releases it with free()
};
struct TYNHttpAsyncSendInfo {
    int32_t status = 0;
};

// Callback receiver. Reference count 1 at construction, changed atomically, destroys at 0.
class TYN_EXPORT TYNHttpAsyncObject {
public:
    TYNHttpAsyncObject() = default;
    virtual ~TYNHttpAsyncObject() = default;
    virtual bool WantsSendCallBack() { return false; }
    virtual bool WantsProgressCallBack() { return false; }
    virtual bool WantsHeaderCallBack() { return false; }
    virtual long SendCallBack(int index, TYNHttpAsyncSendInfo* info);
    virtual long HeaderCallBack(int index, void* info);
    // Called on the transport's callback thread, one block at a time, in order; the first call
    // comes only when the response headers are complete. A negative answer ends the transfer.
    virtual long ReceiveCallBack(int index, TYNHttpAsyncReceiveInfo* info) = 0;

    uint32_t AddRef() { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release();

private:
    std::atomic<uint32_t> refCount_{1};
};

// Base of streamed request bodies. The transport calls GetType, then Stream, which produces the
// whole body through Send.
class TYN_EXPORT TYNSysHttpStreamer {
public:
    TYNSysHttpStreamer() = default;
    virtual ~TYNSysHttpStreamer() = default;
    // length: the body length (used when not chunked); isChunked: 1 for chunked encoding.
    virtual long GetType(uint64_t& length, int& isChunked) = 0;
    // Produces the body; state is 2 while producing, 1 at the end or after a failed Send.
    virtual long Stream(uint64_t& sent, int& state) = 0;
    virtual long Rewind() = 0;

    // Transport side: where Send delivers. Not for library code.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual long Push(const char* bytes, uint64_t count) = 0;
    };
    void AttachSink(Sink* sink) { sink_ = sink; }

protected:
    // Hands bytes to the transport; returns once they are taken. Non-negative on success.
    long Send(const char* bytes, uint64_t count);

private:
    Sink* sink_ = nullptr;
};

class TYNHttpRequest;

// Asynchronous client: responses are delivered on the transport's callback thread (one
// process-wide event loop, started on first use). The synchronous TYNHttpClient derives from it
// and offers the same request operations.
class TYN_EXPORT TYNHttpAsyncClient {
public:
    TYNHttpAsyncClient(const char* agent, int mode1, int mode2, bool async = true);
    virtual ~TYNHttpAsyncClient();
    TYNHttpAsyncClient(const TYNHttpAsyncClient&) = delete;
    TYNHttpAsyncClient& operator=(const TYNHttpAsyncClient&) = delete;

    // 28 user name, 29 password (value: characters, length: their count), 65 automatic content
    // decoding (value: one-byte boolean).
    int SetOptions(unsigned long option, const void* value, unsigned long length);
    int OpenRequest(const char* verb, const TYNUnicodeString& url, unsigned long flags,
                    const char** acceptTypes);
    // One header line ending in CR LF; flag 0x40000000 coalesces with a header of the same name.
    int AddRequestHeaders(const char* line, unsigned long flags);
    // Sends the request with body (copied; no pointer kept). Synchronous client: returns once the
    // response headers are in. Asynchronous client: returns once the request was written to a
    // connection, negative when that failed.
    virtual int SendRequest(const char* body, uint64_t length);
    // level 19: status code as text; level 65535: the value of the header name ("Name" or
    // "Name: ", case-insensitive). buffer is malloc'd and zero-terminated; length excludes the
    // terminator; the caller frees it. Negative when absent.
    int GetResponseHeaders(char*& buffer, uint64_t* length, uint64_t* index, unsigned long level,
                           const char* name);
    // Registers the receiver (one reference kept) for the asynchronous response.
    int SetAsycObject(TYNHttpAsyncObject* receiver);

protected:
    std::unique_ptr<TYNHttpRequest> request_;
};

class TYN_EXPORT TYNHttpClient : public TYNHttpAsyncClient {
public:
    TYNHttpClient(const char* agent, int mode1, int mode2);
    ~TYNHttpClient() override;

    int SendRequest(const char* body, uint64_t length) override;
    // Sends a streamed body and returns when it is complete and the response headers are in.
    int SendRequest(TYNSysHttpStreamer* streamer);
    // GET url; body (malloc'd, caller frees) and length receive the whole reply body, status the
    // HTTP status. 0 on success (any HTTP status), negative on a transport error.
    int Get(const TYNUnicodeString& url, int mode, char*& body, uint64_t& length, long& status);
    // The rest of the body; buffer malloc'd (null when empty), caller frees.
    int Download(uint64_t& length, char*& buffer);
    // The next block of at most max bytes; done becomes non-zero with the last block.
    int DownloadEx(uint32_t max, uint64_t& length, char*& buffer, int& done);
};

// Registers a cookie ("name=value ; Path=... ; Domain=... ; Version=...") for url in the
// process-wide store; later requests to that server carry it. 0 when registered.
TYN_EXPORT long TYNSysSetCookie(const TYNUnicodeString& url, const TYNUnicodeString& cookie, int flags);
