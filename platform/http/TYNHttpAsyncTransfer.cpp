// The asynchronous side of the transport: one process-wide thread drives a multi handle for
// every asynchronous request. Other threads hand it transfers through a locked queue and wake it
// with curl_multi_wakeup; it alone adds, runs, removes and cleans up easy handles, and it alone
// calls the receivers.

#include "TYNHttpAsyncTransfer.h"

#include "RZVSysTrace.h"
#include "TYNDigest.h"
#include "TYNSystem.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tynhttp {

namespace {

constexpr int kPollMilliseconds = 1000;
constexpr auto kStopWait = std::chrono::seconds(2);
constexpr long kReceivePieceBytes = 256 * 1024; // libcurl's receive buffer, per transfer
// A gathered block holds one receive of libcurl's; several receives in one pass make several.
constexpr size_t kGatheredBlockBytes = kReceivePieceBytes;

constexpr const char* kLoopThreadName = "plx-loop";

thread_local bool t_onTransportThread = false;

class EventLoop {
public:
    // Started on first use, never destroyed: at exit the thread is asked to stop, not joined.
    static EventLoop* Instance() {
        static EventLoop* loop = Create();
        return loop;
    }

    bool Submit(std::shared_ptr<AsyncTransfer> transfer) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_synced_)
                return false;
            incoming_synced_.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi_);
        return true;
    }

private:
    EventLoop() = default;

    static EventLoop* Create() {
        CURLSH* share = Share(); // initialises libcurl before the first multi handle
        if (share == nullptr)
            return nullptr;
        auto* loop = new EventLoop;
        loop->multi_ = NewMulti();
        if (loop->multi_ == nullptr) {
            delete loop;
            return nullptr;
        }
        try {
            // Named by its starter, as every thread of the library is.
            // The thread runs the library's code until the process ends: a DLL stays loaded.
            TYNKeepLibraryLoaded();
            std::thread thread(&EventLoop::Run, loop);
            TYNSetThreadName(thread, kLoopThreadName);
            loop->watch_ = TYNWatchThread(thread);
            thread.detach();
        } catch (...) {
            curl_multi_cleanup(loop->multi_);
            delete loop;
            return nullptr;
        }
        std::atexit(&EventLoop::StopAtExit);
        return loop;
    }

    // Asks the thread to leave its loop before static objects go away; transfers still running
    // are abandoned (no more callbacks). Waits a little, never forever, and not at all for a
    // thread that has ended already: the exit handlers of a DLL run after Windows ended the
    // process's other threads (and under the loader lock, so nothing is joined here).
    static void StopAtExit() {
        EventLoop* loop = Instance();
        if (loop == nullptr)
            return;
        std::unique_lock<std::mutex> lock(loop->mutex_);
        loop->stopping_synced_ = true;
        lock.unlock();
        curl_multi_wakeup(loop->multi_);
        if (t_onTransportThread)
            return;
        lock.lock();
        // Having left its loop, the thread still runs its own exit: the thread-local destructors
        // and the thread detach of the runtime and of every DLL, under their locks. Where its end
        // can be seen (Windows) the process waits for it too: ended in the middle of that by the
        // exit of the process, it would leave a lock held that the teardown of the C++ runtime
        // then waits for forever.
        TYNAwaitThreadStop(lock, loop->stopped_, loop->stopped_synced_, loop->watch_, kStopWait);
    }

    void Run() {
        t_onTransportThread = true;
        for (;;) {
            std::vector<std::shared_ptr<AsyncTransfer>> fresh;
            if (!TakeIncomingOrStop(fresh))
                return;
            AddTransfers_threaded(fresh);
            int running = 0;
            curl_multi_perform(multi_, &running);
            FinishDone_threaded();
            for (auto& entry : active_threaded_) {
                entry.second->CheckWritten_threaded();
                entry.second->DeliverGathered_threaded();
            }
            curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
        }
    }

    // Moves the submitted transfers into fresh; false once the loop is asked to stop.
    bool TakeIncomingOrStop(std::vector<std::shared_ptr<AsyncTransfer>>& fresh) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_synced_) {
            // The thread's own TLS library state goes now, while the library is still whole:
            // left to the thread's exit, it would be freed while the main thread tears the
            // library down.
            TYNReleaseThreadCryptoState();
            stopped_synced_ = true;
            stopped_.notify_all();
            return false;
        }
        fresh.swap(incoming_synced_);
        return true;
    }

    void AddTransfers_threaded(std::vector<std::shared_ptr<AsyncTransfer>>& fresh) {
        for (auto& transfer : fresh) {
            if (curl_multi_add_handle(multi_, transfer->Easy()) != CURLM_OK) {
                transfer->FailToStart_threaded(E_FAIL);
                continue;
            }
            active_threaded_.emplace(transfer->Easy(), std::move(transfer));
        }
    }

    // Ends every transfer that libcurl reports done.
    void FinishDone_threaded() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            const auto it = active_threaded_.find(message->easy_handle);
            if (it == active_threaded_.end())
                continue;
            std::shared_ptr<AsyncTransfer> done = std::move(it->second);
            active_threaded_.erase(it);
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(multi_, done->Easy());
            done->Finish_threaded(code);
        }
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::condition_variable stopped_;
    std::vector<std::shared_ptr<AsyncTransfer>> incoming_synced_;
    bool stopping_synced_ = false;
    bool stopped_synced_ = false;
    TYNThreadWatch* watch_ = nullptr; // set before the thread is detached, then only read
    std::unordered_map<CURL*, std::shared_ptr<AsyncTransfer>> active_threaded_;
};

} // namespace

AsyncTransfer::~AsyncTransfer() {
    // Only a transfer that never reached the transport thread still holds these.
    handle_.Reset();
    std::free(gathered_);
    if (receiver_ != nullptr)
        receiver_->Release();
}

long AsyncTransfer::Prepare(const RequestSetup& setup, const char* body, uint64_t length,
                            TYNHttpAsyncObject* receiver) {
    try {
        body_.assign(body != nullptr ? body : "", body != nullptr ? length : 0);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    long result = BuildEasy(setup, BodyKind::Memory, handle_);
    if (result < 0)
        return result;
    CURL* easy = handle_.easy;
    result = SetMemoryBody(easy, setup.verb, body_.data(), body_.size());
    if (result < 0)
        return result;
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &AsyncTransfer::OnWrite);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &AsyncTransfer::OnHeader);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    // Larger pieces than libcurl's 16 KiB: a bulk body costs fewer receive calls, fewer blocks
    // and fewer receiver callbacks on the one transport thread (the pieces of one receive are
    // gathered into one block, see Gather_threaded).
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceivePieceBytes);
    if (rc != CURLE_OK)
        return E_FAIL;
    receiver->AddRef();
    receiver_ = receiver;
    return S_OK;
}

long AsyncTransfer::Submit(const std::shared_ptr<AsyncTransfer>& self) {
    EventLoop* loop = EventLoop::Instance();
    submittedFromTransportThread_ = t_onTransportThread;
    if (loop == nullptr || !loop->Submit(self)) {
        Trace().Error(__FILE__, __LINE__, "TYNHttpAsyncClient: the transport thread is not available");
        return E_FAIL;
    }
    // On the transport thread the request cannot go out while we wait; its outcome arrives as
    // callbacks instead.
    if (submittedFromTransportThread_)
        return S_OK;
    std::unique_lock<TYNCheckedMutex> lock(mutex_);
    mutex_.Wait(changed_, lock, [this] { return sendState_synced_ != SendState::Pending; });
    if (sendState_synced_ == SendState::Written)
        return S_OK;
    TYNNoteFailureReason(failureReason_synced_.c_str());
    return sendResult_synced_;
}

void AsyncTransfer::SignalSent_synced(SendState state, long result) {
    TYN_ASSERT_HELD(mutex_);
    if (sendState_synced_ != SendState::Pending)
        return;
    sendState_synced_ = state;
    sendResult_synced_ = result;
    changed_.notify_all();
}

void AsyncTransfer::CheckWritten_threaded() {
    {
        std::lock_guard<TYNCheckedMutex> lock(mutex_);
        if (sendState_synced_ != SendState::Pending)
            return;
    }
    // The request line and headers are out once libcurl counted them; the body once the upload
    // counter reached its length.
    long requestBytes = 0;
    curl_off_t uploaded = 0;
    if (curl_easy_getinfo(handle_.easy, CURLINFO_REQUEST_SIZE, &requestBytes) != CURLE_OK ||
        requestBytes <= 0)
        return;
    if (curl_easy_getinfo(handle_.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) != CURLE_OK)
        return;
    if (static_cast<uint64_t>(uploaded) < body_.size())
        return;
    std::lock_guard<TYNCheckedMutex> lock(mutex_);
    SignalSent_synced(SendState::Written, S_OK);
}

size_t AsyncTransfer::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<AsyncTransfer*>(self);
    std::lock_guard<TYNCheckedMutex> lock(x->mutex_);
    x->head_synced_.AddLine(data, size * count);
    x->handle_.watch.AddHeaderBytes(size * count);
    // Any answer means the request went out.
    x->SignalSent_synced(SendState::Written, S_OK);
    if (x->head_synced_.Complete())
        x->changed_.notify_all();
    return size * count;
}

size_t AsyncTransfer::OnWrite(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<AsyncTransfer*>(self);
    const size_t length = size * count;
    if (x->stopped_ || length == 0)
        return 0;
    x->Gather_threaded(data, length);
    return x->stopped_ ? 0 : length;
}

void AsyncTransfer::Gather_threaded(const char* data, size_t count) {
    if (gathered_ != nullptr && count > gatheredCapacity_ - gatheredLength_)
        DeliverGathered_threaded();
    if (receiver_ == nullptr || stopped_)
        return;
    if (gathered_ == nullptr) {
        const size_t capacity = std::max(kGatheredBlockBytes, count);
        gathered_ = static_cast<char*>(std::malloc(capacity + 1));
        if (gathered_ == nullptr) {
            Deliver_threaded(E_OUTOFMEMORY, nullptr, 0);
            return;
        }
        gatheredCapacity_ = capacity;
        gatheredLength_ = 0;
    }
    std::memcpy(gathered_ + gatheredLength_, data, count);
    gatheredLength_ += count;
}

void AsyncTransfer::DeliverGathered_threaded() {
    if (gathered_ == nullptr)
        return;
    char* block = gathered_;
    const size_t count = gatheredLength_;
    gathered_ = nullptr;
    gatheredLength_ = 0;
    gatheredCapacity_ = 0;
    if (count == 0) {
        std::free(block);
        return;
    }
    block[count] = '\0';
    Deliver_threaded(S_OK, block, count);
}

void AsyncTransfer::Deliver_threaded(int32_t status, char* block, size_t count) {
    if (receiver_ == nullptr || stopped_) {
        std::free(block);
        return;
    }
    TYNHttpAsyncReceiveInfo info;
    info.status = status;
    info.data = block;
    info.count = static_cast<uint32_t>(count);
    // The receiver's time is this side's, not the peer's: it does not count against the limits.
    handle_.watch.SetHeld(true);
    const long answer = receiver_->ReceiveCallBack(blockIndex_++, &info);
    handle_.watch.SetHeld(false);
    if (answer < 0 || info.status < 0)
        stopped_ = true;
}

void AsyncTransfer::ReleaseReceiver_threaded() {
    TYNHttpAsyncObject* receiver = receiver_;
    receiver_ = nullptr;
    if (receiver != nullptr)
        receiver->Release();
}

void AsyncTransfer::Finish_threaded(CURLcode code) {
    long result = handle_.watch.Result(code);
    if (stopped_ && code == CURLE_WRITE_ERROR)
        result = E_ABORT;
    const std::string reason = result < 0 && !stopped_ ? handle_.watch.Reason(code) : std::string();
    bool written = false;
    {
        std::lock_guard<TYNCheckedMutex> lock(mutex_);
        failureReason_synced_ = reason;
        written = sendState_synced_ == SendState::Written || submittedFromTransportThread_;
        if (result < 0)
            SignalSent_synced(SendState::Failed, result);
        else
            SignalSent_synced(SendState::Written, S_OK);
        finished_synced_ = true;
        finishResult_synced_ = result;
        changed_.notify_all();
    }
    if (result < 0 && !stopped_)
        Trace().Warning("TYNHttpAsyncClient: transfer ended with 0x%lx (%s)",
                        static_cast<unsigned long>(result) & 0xFFFFFFFFul, reason.c_str());
    // The sender has its answer; a request that never went out delivers nothing. The receiver's
    // last call may record the failure: the reason is noted for it on this thread.
    // What libcurl handed over last comes first.
    if (written || result >= 0)
        DeliverGathered_threaded();
    std::free(gathered_);
    gathered_ = nullptr;
    if (written || result >= 0) {
        TYNNoteFailureReason(reason.c_str());
        Deliver_threaded(static_cast<int32_t>(result), nullptr, 0);
        TYNNoteFailureReason(nullptr);
    }
    ReleaseReceiver_threaded();
    handle_.Reset();
    std::string().swap(body_);
}

void AsyncTransfer::FailToStart_threaded(long result) {
    {
        std::lock_guard<TYNCheckedMutex> lock(mutex_);
        SignalSent_synced(SendState::Failed, result);
        finished_synced_ = true;
        finishResult_synced_ = result;
        changed_.notify_all();
    }
    if (submittedFromTransportThread_)
        Deliver_threaded(static_cast<int32_t>(result), nullptr, 0);
    ReleaseReceiver_threaded();
    handle_.Reset();
}

int AsyncTransfer::QueryHeaders(char*& buffer, uint64_t* length, uint64_t* index, unsigned long level,
                                const char* name) {
    buffer = nullptr;
    if (length != nullptr)
        *length = 0;
    std::unique_lock<TYNCheckedMutex> lock(mutex_);
    if (!t_onTransportThread)
        mutex_.Wait(changed_, lock, [this] { return head_synced_.Complete() || finished_synced_; });
    if (head_synced_.Complete())
        return QueryHead(head_synced_, buffer, length, index, level, name);
    if (finished_synced_ && finishResult_synced_ < 0)
        return static_cast<int>(finishResult_synced_);
    return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
}

} // namespace tynhttp
