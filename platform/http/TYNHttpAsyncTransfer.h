// One asynchronous request, run by the process-wide transport thread. The client object keeps a
// shared reference only to read the response headers; the easy handle and the callbacks belong
// to the transport thread alone, so destroying the client never races with the transfer.
#pragma once

#include "TYNHttpInternal.h"
#include "TYNSystem.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace tynhttp {

class AsyncTransfer {
public:
    AsyncTransfer() = default;
    AsyncTransfer(const AsyncTransfer&) = delete;
    AsyncTransfer& operator=(const AsyncTransfer&) = delete;
    ~AsyncTransfer();

    // Builds the easy handle for the request with a copy of body and takes a reference on receiver.
    long Prepare(const RequestSetup& setup, const char* body, uint64_t length, TYNHttpAsyncObject* receiver);
    // Hands the transfer to the transport thread. Waits until the request was written (or the
    // answer began) and answers 0, or answers the failure; does not wait on the transport thread.
    long Submit(const std::shared_ptr<AsyncTransfer>& self);

    // GetResponseHeaders: waits for the header block (at once on the transport thread).
    int QueryHeaders(char*& buffer, uint64_t* length, uint64_t* index, unsigned long level, const char* name);

    // Transport thread only.
    CURL* Easy() const { return handle_.easy; }
    void CheckWritten_threaded();
    // Delivers the bytes gathered since the last block (after each pass of the loop).
    void DeliverGathered_threaded();
    void Finish_threaded(CURLcode code);
    void FailToStart_threaded(long result);

private:
    enum class SendState { Pending, Written, Failed };

    static size_t OnWrite(char* data, size_t size, size_t count, void* self);
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    void SignalSent_synced(SendState state, long result);
    // Adds one piece of libcurl's to the block being gathered; a block that cannot take it is
    // delivered first.
    void Gather_threaded(const char* data, size_t count);
    // Hands block (malloc'd, count bytes; null when count is 0) to the receiver, which owns it.
    void Deliver_threaded(int32_t status, char* block, size_t count);
    void ReleaseReceiver_threaded();

    // Owned by the transport thread once submitted.
    EasyHandle handle_;
    std::string body_;
    TYNHttpAsyncObject* receiver_ = nullptr; // the transfer's own reference
    int blockIndex_ = 0;
    // The block being gathered: the pieces that libcurl hands over in one pass of the loop go
    // into one malloc'd block, delivered whole, rather than one copy per piece.
    char* gathered_ = nullptr;
    size_t gatheredLength_ = 0;
    size_t gatheredCapacity_ = 0;
    bool stopped_ = false;                      // receiver answered negative: deliver nothing more
    bool submittedFromTransportThread_ = false; // set before the hand-over, then read-only

    // Shared with the client's thread, guarded by mutex_.
    TYNCheckedMutex mutex_;
    std::condition_variable changed_;
    ResponseHead head_synced_;
    SendState sendState_synced_ = SendState::Pending;
    long sendResult_synced_ = S_OK;
    std::string failureReason_synced_; // why the transfer failed, in words ("" when it did not)
    bool finished_synced_ = false;
    long finishResult_synced_ = S_OK;
};

} // namespace tynhttp
