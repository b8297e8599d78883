// The response object of one asynchronous check-out: the receiver that the transport calls on
// its callback thread. It keeps the client until the headers are read, lets the sender finish
// before the first block is handled, and hands every block to the check-out core.
#include "TYNPLXHttpAsyncObject.h"

#include "TYNPLXCheckoutCore.h"
#include "TYNPLXClientErrors.h"
#include "TYNSystem.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

namespace {

void freeBlock(TYNHttpAsyncReceiveInfo* info) {
    if (info == nullptr || info->data == nullptr)
        return;
    std::free(info->data);
    info->data = nullptr;
}

// Ends check-outs on a thread of its own when the end may wait for a digest: the worker of a
// long file may still be hashing the bytes that came last (a transport reads megabytes of one
// socket at a time), and the callback thread waiting for it would hold up every other transfer.
// One process-wide thread, started on first use and never destroyed (like the callback thread);
// ends run in the order they were handed over. At exit the ends handed over run to their end
// before the process tears down what they still use, and the thread ends.
class DeferredEnds {
public:
    // False when the thread cannot be had: the caller ends the transfer itself.
    static bool Post(std::function<void()> end) {
        DeferredEnds* ends = Instance();
        if (ends == nullptr)
            return false;
        try {
            std::lock_guard<std::mutex> lock(ends->mutex_);
            if (ends->stopping_synced_)
                return false;
            ends->queue_synced_.push_back(std::move(end));
        } catch (const std::bad_alloc&) {
            return false;
        }
        ends->ready_.notify_one();
        return true;
    }

private:
    static DeferredEnds* Instance() {
        static DeferredEnds* ends = Create();
        return ends;
    }

    static DeferredEnds* Create() {
        auto* ends = new (std::nothrow) DeferredEnds;
        if (ends == nullptr)
            return nullptr;
        try {
            // The thread runs the library's code until the process ends: a DLL stays loaded.
            TYNKeepLibraryLoaded();
            std::thread thread(&DeferredEnds::Run, ends);
            TYNSetThreadName(thread, kThreadName);
            ends->watch_ = TYNWatchThread(thread);
            thread.detach();
        } catch (...) {
            delete ends;
            return nullptr;
        }
        std::atexit(&DeferredEnds::StopAtExit);
        return ends;
    }

    // Lets the ends handed over finish (each releases the caller's monitor and sink, and the
    // library's own objects), then waits for the thread's end, never longer than kStopWait and
    // not at all for a thread that has ended already (a DLL's exit handlers run after Windows
    // ended the other threads). Without it the process would destroy its static objects while
    // an end still uses them.
    static void StopAtExit() {
        DeferredEnds* ends = Instance();
        if (ends == nullptr)
            return;
        std::unique_lock<std::mutex> lock(ends->mutex_);
        ends->stopping_synced_ = true;
        ends->ready_.notify_one();
        if (t_onEndsThread)
            return; // an end that exits the process
        // Ended by the exit of the process in the middle of its own exit, the thread could leave
        // a lock of the runtime held: its real end is waited for too.
        TYNAwaitThreadStop(lock, ends->stopped_, ends->stopped_synced_, ends->watch_, kStopWait);
    }

    void Run() {
        t_onEndsThread = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return !queue_synced_.empty() || stopping_synced_; });
            if (queue_synced_.empty()) {
                stopped_synced_ = true;
                stopped_.notify_all();
                return;
            }
            std::function<void()> end = std::move(queue_synced_.front());
            queue_synced_.pop_front();
            lock.unlock();
            end();
            end = nullptr;
            lock.lock();
        }
    }

    static constexpr const char* kThreadName = "plx-co-end";
    static constexpr auto kStopWait = std::chrono::seconds(2);
    static thread_local bool t_onEndsThread;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable stopped_;
    std::deque<std::function<void()>> queue_synced_;
    bool stopping_synced_ = false;
    bool stopped_synced_ = false;
    TYNThreadWatch* watch_ = nullptr; // set before the thread is detached, then only read
};

thread_local bool DeferredEnds::t_onEndsThread = false;

} // namespace

// The core looks headers up through the object's own (overridable) lookup.
struct TYNPLXHttpAsyncObject::HeaderSource final : TYNPLXCheckoutCore::Headers {
    explicit HeaderSource(TYNPLXHttpAsyncObject& owner) : owner(owner) {}
    long lookup(char*& buffer, uint64_t* length, uint64_t* index, unsigned long level, const char* name,
                unsigned char required) override {
        return owner.GetResponseHeaders(*owner._client, buffer, length, index, level, name, required);
    }
    TYNPLXHttpAsyncObject& owner;
};

TYNPLXHttpAsyncObject::TYNPLXHttpAsyncObject(TYNHttpAsyncClient* client, TYNOutputStreamSource* sink,
                                             unsigned char checksum, TYNPLXClient::StreamHandler handler,
                                             TYNIPLXClientMonitorTS* monitor, unsigned char ownsClient,
                                             TYNUnicodeString& name, TYNMutex* mutex,
                                             TYNPLXClientTracing* statistics)
    : _client(client), _ownsClient(ownsClient), _name(name), _mutex(mutex),
      // The transport never decodes for an asynchronous check-out: the core does.
      _core(new (std::nothrow) TYNPLXCheckoutCore(sink, checksum, monitor, name, statistics, false)) {
    (void)handler; // the handler only shapes the request
    if (_core == nullptr) {
        delete statistics;
        return;
    }
    _core->adoptBlocks(); // the transport's blocks are malloc'd and given to the receiver
    // Built on the caller's thread: the call's settings go with the transfer to the threads that
    // handle its blocks and its end.
    _core->keepSettings(TYNCaptureSettings());
}

TYNPLXHttpAsyncObject::~TYNPLXHttpAsyncObject() {
    if (_mutex != nullptr) {
        // The sender may still hold it: wait until it has finished with this object.
        _mutex->Lock();
        delete _mutex;
        _mutex = nullptr;
    }
    // Reports "Aborting" when the transfer never ended.
    delete _core;
    _core = nullptr;
    if (_ownsClient && _client != nullptr)
        delete _client;
    _client = nullptr;
}

long TYNPLXHttpAsyncObject::SendCallBack(int index, TYNHttpAsyncSendInfo* info) {
    (void)index;
    (void)info;
    return E_NOTIMPL;
}

long TYNPLXHttpAsyncObject::HeaderCallBack(int index, void* info) {
    (void)index;
    (void)info;
    return E_NOTIMPL;
}

void TYNPLXHttpAsyncObject::Forget() {
    if (_core != nullptr)
        _core->forget();
}

TYNHttpAsyncClient* TYNPLXHttpAsyncObject::DetachClient() {
    TYNHttpAsyncClient* client = _client;
    _client = nullptr;
    return client;
}

long TYNPLXHttpAsyncObject::ReceiveCallBack(int index, TYNHttpAsyncReceiveInfo* info) {
    (void)index;
    if (_mutex != nullptr) {
        // Only the first block finds the mutex: it waits until the sender's SendRequest returned.
        _mutex->Lock();
        delete _mutex;
        _mutex = nullptr;
    }
    if (_core == nullptr) {
        freeBlock(info);
        return E_OUTOFMEMORY;
    }
    const TYNSettingsScope settings(_core->settings());
    long status;
    if (_core->holdsMonitor() && _core->headersPending() && info != nullptr && info->status >= 0 &&
        _client == nullptr) {
        _core->pushPlain(_name + " : HttpClient is NULL");
        status = E_FAIL;
        _core->finish(status);
    } else if (info != nullptr && info->status >= 0 && info->count == 0 && _core->endMayWaitForDigest()) {
        // The end of a long checksummed body: finished on the thread of the deferred ends, with a
        // reference of its own, so that this thread goes on with the other transfers. No callback
        // follows the end, so the core is that thread's alone from here on.
        freeBlock(info);
        TYNHttpAsyncReceiveInfo end = *info;
        AddRef();
        const bool posted = DeferredEnds::Post([this, end]() mutable {
            const TYNSettingsScope deferredSettings(_core->settings());
            HeaderSource headers(*this);
            _core->take(&end, headers);
            Release();
        });
        if (posted)
            return S_OK;
        Release();
        HeaderSource headers(*this);
        status = _core->take(info, headers);
    } else {
        HeaderSource headers(*this);
        const bool pending = _core->headersPending();
        // Forgotten after a failed send: the sender takes the client back itself.
        const bool forgotten = !_core->holdsMonitor();
        status = _core->take(info, headers);
        // The headers are read (the rest of the body still arrives through this object), or the
        // transfer ended before they were: either way the client is done. It holds a reference to
        // this object, so keeping it past the end would keep both alive for good.
        const bool ended = !forgotten && (TYNFailed(status) || !_core->holdsMonitor());
        if ((ended || (pending && !_core->headersPending())) && _ownsClient && _client != nullptr) {
            delete _client;
            _client = nullptr;
        }
    }
    freeBlock(info);
    return status;
}

long TYNPLXHttpAsyncObject::GetResponseHeaders(TYNHttpAsyncClient& client, char*& buffer, uint64_t* length,
                                               uint64_t* index, unsigned long level, const char* name,
                                               unsigned char required) {
    const long result = TYNPLXCheckoutCore::lookupClientHeader(client, buffer, length, index, level, name);
    return TYNFailed(result) ? _missingHeader(result, name, required) : result;
}

long TYNPLXHttpAsyncObject::_missingHeader(long result, const char* name, unsigned char required) {
    return _core != nullptr ? _core->missingHeader(result, name, required) : result;
}
