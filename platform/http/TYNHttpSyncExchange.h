// The synchronous bridge: one request at a time on a private multi handle, driven from the
// caller's thread. libcurl pulls the upload through the read callback and pushes the download
// through the write callback; the caller pushes with Send and pulls with DownloadEx. Nothing of a
// body is buffered beyond one Send (upload) and one bounded buffer (download).
#pragma once

#include "TYNHttpInternal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tynhttp {

class SyncExchange final : public TYNSysHttpStreamer::Sink {
public:
    SyncExchange() = default;
    ~SyncExchange() override;
    SyncExchange(const SyncExchange&) = delete;
    SyncExchange& operator=(const SyncExchange&) = delete;

    // Sends the request with an in-memory body (copied) and returns once the response headers are in.
    long SendMemory(const RequestSetup& setup, const char* body, uint64_t length);
    // Sends the request with a body produced by streamer and returns once the response headers are in.
    long SendStreamed(const RequestSetup& setup, TYNSysHttpStreamer& streamer);

    int QueryHeaders(char*& buffer, uint64_t* length, uint64_t* index, unsigned long level, const char* name);
    long Status() const { return head_.Status(); }
    // The rest of the body in one malloc'd buffer (empty, not null, when the body is empty).
    long ReadAll(uint64_t& length, char*& buffer);
    // The next block of at most max bytes, once any are there; whole: the next block as large as
    // the download buffer holds, once it is full or the body ended, handed over as the buffer
    // itself rather than a copy (DownloadBlock; max is not used).
    long ReadBlock(uint32_t max, bool whole, uint64_t& length, char*& buffer, int& done);

    // TYNSysHttpStreamer::Sink: the streamer's Send and SendFrom.
    long Push(const char* bytes, uint64_t count) override;
    long PushFrom(TYNSysHttpStreamer::Source& source, uint64_t count) override;

    // Largest number of body bytes ever held in the download buffer (for tests).
    size_t PeakBuffered() const { return peakBuffered_; }

    // libcurl's receive buffer (CURLOPT_BUFFERSIZE): the largest piece one receive hands over.
    static constexpr size_t kLargestPiece = 256 * 1024;

private:
    // Sets up a new request (the body of a memory request is memoryBody_) and attaches it to the
    // multi handle; a failure ends the exchange with that result.
    long Start(const RequestSetup& setup, BodyKind kind, uint64_t length);
    // Forgets the previous request: its head, results, upload and download state.
    void ResetForRequest(BodyKind kind, uint64_t length);
    // The callbacks of this exchange, libcurl's receive piece size and the body.
    long SetExchangeOptions(const RequestSetup& setup, BodyKind kind, uint64_t length);
    // A streamed body: POST (or the verb) of length bytes, or chunked, pulled through OnRead.
    void SetStreamedBody(const RequestSetup& setup, BodyKind kind, uint64_t length, FirstFailure& set);
    void Stop();
    // Runs the transfer until ready() holds or the transfer has ended.
    template <class Ready> void Drive(Ready ready);
    void PerformOnce();
    // Offers count bytes to libcurl, from bytes or written by source, and drives the transfer
    // until libcurl has taken them.
    long Offer(const char* bytes, TYNSysHttpStreamer::Source* source, uint64_t count);
    long HeadResult() const;
    long EndResult() const;
    bool AnsweredWithError() const { return head_.Complete() && head_.Status() >= 300; }
    void ResumeSending();
    void ResumeReceivingIfRoom();
    // No room for one more piece of libcurl's: driving on would only pause the transfer.
    bool BufferFull() const {
        return buffered_ > 0 && (receivePaused_ || capacity_ - buffered_ < kLargestPiece);
    }
    // Takes the next n buffered bytes out as a malloc'd, zero-terminated block: the buffer itself
    // when they are all of it and a large part of it, a copy otherwise.
    char* TakeBuffered(size_t n);
    void Abort(long result);

    static size_t OnRead(char* dest, size_t size, size_t count, void* self);
    static size_t OnWrite(char* data, size_t size, size_t count, void* self);
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static int OnSeek(void* self, curl_off_t offset, int origin);
    bool Store(const char* data, size_t length);

    CURLM* multi_ = nullptr;
    EasyHandle handle_;
    bool attached_ = false;       // handle_ is in multi_
    bool started_ = false;        // a request was sent since construction
    bool finished_ = false;       // the transfer has ended (see transportResult_ / abortResult_)
    long transportResult_ = S_OK; // libcurl's result as the transport answers it (stall and cancel included)
    long abortResult_ = S_OK;     // set when the transfer was stopped by this side
    ResponseHead head_;
    std::string memoryBody_; // copy of an in-memory body

    // Upload (streamed bodies): the bytes of the Send in progress, never copied; or, for a
    // SendFrom, the source that writes them straight into libcurl's buffer.
    bool streaming_ = false;
    bool chunked_ = false;
    uint64_t announced_ = 0;
    uint64_t taken_ = 0;
    const char* pending_ = nullptr;
    size_t pendingLength_ = 0;
    TYNSysHttpStreamer::Source* source_ = nullptr;
    long sourceResult_ = S_OK; // a failure of source_, which stopped the transfer
    bool inputEnded_ = false;
    bool sendPaused_ = false;

    // Download: one bounded buffer (malloc'd, capacity_ bytes and a terminator); the transfer
    // pauses while it is full. A block taken out whole is the buffer itself, and the next piece
    // gets a fresh one.
    struct FreeBlock {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, FreeBlock> buffer_;
    size_t capacity_ = 0;
    size_t bufferStart_ = 0;
    size_t buffered_ = 0;
    size_t peakBuffered_ = 0;
    bool receivePaused_ = false;
};

} // namespace tynhttp
