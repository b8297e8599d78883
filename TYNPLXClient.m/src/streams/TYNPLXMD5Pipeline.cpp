// TYNPLXMD5Pipeline: an MD5 digest run by a worker thread over a bounded ring of slots and of
// adopted blocks.
#include "TYNPLXMD5Pipeline.h"

#include "TYNDigest.h"
#include "TYNSystem.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace {

// The bytes of adopted blocks held by every pipeline of the process.
std::atomic<size_t> gAdoptedBytes{0};

} // namespace

std::unique_ptr<TYNPLXMD5Pipeline> TYNPLXMD5Pipeline::Start(TYNMD5Context*& context) {
    std::vector<unsigned char> none;
    return Start(context, none);
}

std::unique_ptr<TYNPLXMD5Pipeline> TYNPLXMD5Pipeline::Start(TYNMD5Context*& context,
                                                            std::vector<unsigned char>& lead) {
    if (context == nullptr)
        return nullptr;
    std::unique_ptr<TYNPLXMD5Pipeline> pipeline(new (std::nothrow) TYNPLXMD5Pipeline());
    if (!pipeline)
        return nullptr;
    pipeline->synced_.queue.reset(new (std::nothrow) Pending[kMaxPending]);
    pipeline->synced_.hashed.reset(new (std::nothrow) Pending[kMaxPending]);
    pipeline->caller_.freeing.reset(new (std::nothrow) Pending[kMaxPending]);
    if (!pipeline->synced_.queue || !pipeline->synced_.hashed || !pipeline->caller_.freeing)
        return nullptr;
    // One slot from the start, so that a caller that copies can always wait for a slot to come
    // back. Its pages are touched only when bytes are copied into it: a stream handed over in
    // adopted blocks never pays for it.
    std::unique_ptr<Slot> slot(new (std::nothrow) Slot());
    if (!slot)
        return nullptr;
    slot->bytes.reset(new (std::nothrow) unsigned char[kSlotSize]);
    if (!slot->bytes)
        return nullptr;
    pipeline->synced_.free[pipeline->synced_.freeCount++] = slot.get();
    pipeline->slots_[pipeline->synced_.made++] = std::move(slot);
    // Set before the thread starts, so that the worker sees it; taken from the caller only once
    // the worker runs.
    pipeline->threaded_.context = context;
    pipeline->threaded_.lead.swap(lead);
    try {
        pipeline->worker_ = std::thread(&TYNPLXMD5Pipeline::WorkerMain, pipeline.get());
        // Named from here, so that it carries its name by the time Start returns.
        TYNSetThreadName(pipeline->worker_, kWorkerThreadName);
    } catch (const std::exception&) {
        pipeline->threaded_.context = nullptr;
        lead.swap(pipeline->threaded_.lead);
        return nullptr;
    }
    context = nullptr;
    return pipeline;
}

TYNPLXMD5Pipeline::~TYNPLXMD5Pipeline() {
    Stop();
    FreeHeldBlocks();
    TYNMD5Free(threaded_.context);
}

void TYNPLXMD5Pipeline::FreeHeldBlocks() {
    // What the worker did not get to, or did not give back yet.
    std::lock_guard<TYNCheckedMutex> lock(mutex_); // alone now, but the count's rule holds
    for (size_t i = 0; i < synced_.pending; ++i)
        std::free(synced_.queue[(synced_.first + i) % kMaxPending].block);
    synced_.pending = 0;
    for (size_t i = 0; i < synced_.hashedCount; ++i)
        std::free(synced_.hashed[i].block);
    synced_.hashedCount = 0;
    for (size_t i = 0; i < caller_.batched; ++i)
        std::free(caller_.batch[i].block);
    caller_.batched = 0;
    caller_.batchBytes = 0;
    CountAdopted_synced(-static_cast<long long>(synced_.adoptedBytes));
}

void TYNPLXMD5Pipeline::Append(const void* bytes, size_t count) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        if (caller_.filling == nullptr)
            TakeSlot();
        Slot& slot = *caller_.filling;
        size_t n = std::min(count, kSlotSize - slot.size);
        std::memcpy(slot.bytes.get() + slot.size, from, n);
        slot.size += n;
        from += n;
        count -= n;
        if (slot.size == kSlotSize)
            HandOverFilledSlot();
    }
}

void TYNPLXMD5Pipeline::AppendAdopted(void* block, size_t blockSize, const void* bytes, size_t count) {
    // The bytes copied before these go first.
    if (caller_.filling != nullptr && caller_.filling->size > 0)
        HandOverFilledSlot();
    Pending pending;
    pending.block = block;
    pending.blockSize = blockSize;
    pending.bytes = static_cast<const unsigned char*>(bytes);
    pending.size = count;
    Batch(pending);
    if (caller_.batchBytes >= kSlotSize)
        HandOverBatch();
}

TYNMD5Context* TYNPLXMD5Pipeline::Finish() {
    if (caller_.filling != nullptr && caller_.filling->size > 0)
        HandOverFilledSlot();
    HandOverBatch();
    {
        // The worker ends by itself once nothing is pending: waiting for its end is one
        // hand-over between the threads, not two (the last bytes hashed, then the stop).
        std::lock_guard<TYNCheckedMutex> lock(mutex_);
        synced_.finishing = true;
    }
    ready_.notify_one();
    worker_.join();
    FreeHeldBlocks();
    TYNMD5Context* context = threaded_.context;
    threaded_.context = nullptr;
    return context;
}

void TYNPLXMD5Pipeline::HandOverFilledSlot() {
    Pending pending;
    pending.slot = caller_.filling;
    pending.bytes = caller_.filling->bytes.get();
    pending.size = caller_.filling->size;
    caller_.filling = nullptr;
    Batch(pending);
    HandOverBatch();
}

void TYNPLXMD5Pipeline::Batch(const Pending& pending) {
    if (caller_.batched == kMaxBatch)
        HandOverBatch();
    caller_.batch[caller_.batched++] = pending;
    caller_.batchBytes += pending.blockSize;
}

void TYNPLXMD5Pipeline::HandOverBatch() {
    if (caller_.batched == 0)
        return;
    const size_t count = caller_.batched;
    const size_t bytes = caller_.batchBytes;
    std::unique_lock<TYNCheckedMutex> lock(mutex_);
    for (;;) {
        // The blocks the worker is done with are freed here, on the thread that allocated them;
        // they count until they are.
        const size_t freed = synced_.hashedCount;
        if (freed > 0) {
            synced_.hashed.swap(caller_.freeing);
            synced_.hashedCount = 0;
            lock.unlock();
            size_t freedBytes = 0;
            for (size_t i = 0; i < freed; ++i) {
                std::free(caller_.freeing[i].block);
                freedBytes += caller_.freeing[i].blockSize;
            }
            lock.lock();
            CountAdopted_synced(-static_cast<long long>(freedBytes));
        }
        if (RoomForBatch_synced(count, bytes))
            break;
        mutex_.Wait(room_, lock,
                    [&] { return synced_.hashedCount > 0 || RoomForBatch_synced(count, bytes); });
    }
    for (size_t i = 0; i < count; ++i)
        synced_.queue[(synced_.first + synced_.pending + i) % kMaxPending] = caller_.batch[i];
    synced_.pending += count;
    CountAdopted_synced(static_cast<long long>(bytes));
    lock.unlock();
    caller_.batched = 0;
    caller_.batchBytes = 0;
    ready_.notify_one();
}

bool TYNPLXMD5Pipeline::RoomForBatch_synced(size_t count, size_t bytes) const {
    TYN_ASSERT_HELD(mutex_);
    if (synced_.pending + synced_.hashedCount + count > kMaxPending)
        return false;
    const size_t held = synced_.adoptedBytes;
    if (held == 0 || held + bytes <= kMaxAdoptedBytes)
        return true;
    return held + bytes <= kMaxAdoptedBurstBytes &&
           gAdoptedBytes.load(std::memory_order_relaxed) + bytes <= kMaxAdoptedProcessBytes;
}

void TYNPLXMD5Pipeline::CountAdopted_synced(long long bytes) {
    TYN_ASSERT_HELD(mutex_);
    synced_.adoptedBytes = static_cast<size_t>(static_cast<long long>(synced_.adoptedBytes) + bytes);
    if (bytes >= 0)
        gAdoptedBytes.fetch_add(static_cast<size_t>(bytes), std::memory_order_relaxed);
    else
        gAdoptedBytes.fetch_sub(static_cast<size_t>(-bytes), std::memory_order_relaxed);
}

void TYNPLXMD5Pipeline::TakeSlot() {
    std::unique_lock<TYNCheckedMutex> lock(mutex_);
    if (synced_.freeCount == 0 && synced_.made < kMaxSlotCount) {
        // Made outside the lock: the worker goes on meanwhile. A slot that cannot be made is
        // waited for instead (the first one always comes back).
        lock.unlock();
        std::unique_ptr<Slot> slot(new (std::nothrow) Slot());
        if (slot)
            slot->bytes.reset(new (std::nothrow) unsigned char[kSlotSize]);
        lock.lock();
        if (slot && slot->bytes) {
            caller_.filling = slot.get();
            slots_[synced_.made++] = std::move(slot);
        }
    }
    if (caller_.filling == nullptr) {
        mutex_.Wait(room_, lock, [this] { return synced_.freeCount > 0; });
        caller_.filling = synced_.free[--synced_.freeCount];
    }
    caller_.filling->size = 0;
}

void TYNPLXMD5Pipeline::Stop() {
    if (!worker_.joinable())
        return;
    {
        std::lock_guard<TYNCheckedMutex> lock(mutex_);
        synced_.stop = true;
    }
    ready_.notify_one();
    worker_.join();
}

void TYNPLXMD5Pipeline::Hash_threaded(const void* bytes, size_t count) {
    // A digest that fails is dropped, so that no checksum is given for bytes it missed; what was
    // handed over is still given back or freed, so that the caller never waits for nothing.
    if (threaded_.context != nullptr && count > 0 && !TYNMD5Update(threaded_.context, bytes, count)) {
        TYNMD5Free(threaded_.context);
        threaded_.context = nullptr;
    }
}

void TYNPLXMD5Pipeline::WorkerMain() {
    if (!threaded_.lead.empty()) {
        Hash_threaded(threaded_.lead.data(), threaded_.lead.size());
        std::vector<unsigned char>().swap(threaded_.lead);
    }
    std::unique_lock<TYNCheckedMutex> lock(mutex_);
    for (;;) {
        mutex_.Wait(ready_, lock,
                    [this] { return synced_.stop || synced_.pending > 0 || synced_.finishing; });
        // A stop leaves what is still pending unhashed: the digest is given up or already final.
        if (synced_.stop)
            return;
        if (synced_.pending == 0)
            return; // finishing, and everything is hashed
        const Pending next = synced_.queue[synced_.first];
        lock.unlock();
        Hash_threaded(next.bytes, next.size);
        lock.lock();
        synced_.first = (synced_.first + 1) % kMaxPending;
        --synced_.pending;
        if (next.slot != nullptr)
            synced_.free[synced_.freeCount++] = next.slot;
        if (next.block != nullptr)
            synced_.hashed[synced_.hashedCount++] = next;
        room_.notify_one();
    }
}
