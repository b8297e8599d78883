// TYNPLXMD5Pipeline: an MD5 digest run by a worker thread over a bounded ring of slots.
#include "TYNPLXMD5Pipeline.h"

#include "TYNSystem.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

std::unique_ptr<TYNPLXMD5Pipeline> TYNPLXMD5Pipeline::Start(evp_md_ctx_st*& context)
{
    if (context == nullptr) return nullptr;
    std::unique_ptr<TYNPLXMD5Pipeline> pipeline(new (std::nothrow) TYNPLXMD5Pipeline());
    if (!pipeline) return nullptr;
    for (Slot& slot : pipeline->slots_) {
        slot.bytes.reset(new (std::nothrow) unsigned char[kSlotSize]);
        if (!slot.bytes) return nullptr;
    }
    // Set before the thread starts, so that the worker sees it; taken from the caller only once
    // the worker runs.
    pipeline->threaded_.context = context;
    try {
        pipeline->worker_ = std::thread(&TYNPLXMD5Pipeline::WorkerMain, pipeline.get());
        // Named from here, so that it carries its name by the time Start returns.
        TYNSetThreadName(pipeline->worker_, kWorkerThreadName);
    } catch (const std::exception&) {
        pipeline->threaded_.context = nullptr;
        return nullptr;
    }
    context = nullptr;
    return pipeline;
}

TYNPLXMD5Pipeline::~TYNPLXMD5Pipeline()
{
    Stop();
    EVP_MD_CTX_free(threaded_.context);
}

void TYNPLXMD5Pipeline::Append(const void* bytes, size_t count)
{
    const auto* from = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        Slot& slot = slots_[caller_.filling];
        size_t n = std::min(count, kSlotSize - slot.size);
        std::memcpy(slot.bytes.get() + slot.size, from, n);
        slot.size += n;
        from += n;
        count -= n;
        if (slot.size == kSlotSize) HandOverFilledSlot();
    }
}

evp_md_ctx_st* TYNPLXMD5Pipeline::Finish()
{
    if (slots_[caller_.filling].size > 0) HandOverFilledSlot();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        slotFree_.wait(lock, [this] { return synced_.pending == 0; });
    }
    Stop();
    evp_md_ctx_st* context = threaded_.context;
    threaded_.context = nullptr;
    return context;
}

// The slot being filled goes to the worker; the next one is filled once the worker has given it
// back. Slots are handed over in ring order, so the next slot is free whenever fewer than all
// slots are pending.
void TYNPLXMD5Pipeline::HandOverFilledSlot()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++synced_.pending;
    slotReady_.notify_one();
    caller_.filling = (caller_.filling + 1) % kSlotCount;
    slotFree_.wait(lock, [this] { return synced_.pending < kSlotCount; });
    slots_[caller_.filling].size = 0;
}

void TYNPLXMD5Pipeline::Stop()
{
    if (!worker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        synced_.stop = true;
    }
    slotReady_.notify_one();
    worker_.join();
}

void TYNPLXMD5Pipeline::WorkerMain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        slotReady_.wait(lock, [this] { return synced_.stop || synced_.pending > 0; });
        // A stop leaves what is still pending unhashed: the digest is given up or already final.
        if (synced_.stop) return;
        const Slot& slot = slots_[synced_.next];
        lock.unlock();
        // A digest that fails is dropped, so that no checksum is given for bytes it missed; the
        // slots are still given back, so that the caller never waits for nothing.
        if (threaded_.context != nullptr && EVP_DigestUpdate(threaded_.context, slot.bytes.get(), slot.size) != 1) {
            EVP_MD_CTX_free(threaded_.context);
            threaded_.context = nullptr;
        }
        lock.lock();
        synced_.next = (synced_.next + 1) % kSlotCount;
        --synced_.pending;
        slotFree_.notify_one();
    }
}
