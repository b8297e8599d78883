// TYNPLXMD5Pipeline: an MD5 digest run by a worker thread over a bounded ring of slots.
#include "TYNPLXMD5Pipeline.h"

#include "TYNSystem.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

static_assert(TYNPLXMD5Pipeline::kSlotCount > 1, "the worker touches the slots after the first");

std::unique_ptr<TYNPLXMD5Pipeline> TYNPLXMD5Pipeline::Start(evp_md_ctx_st*& context) {
    std::vector<unsigned char> none;
    return Start(context, none);
}

std::unique_ptr<TYNPLXMD5Pipeline> TYNPLXMD5Pipeline::Start(evp_md_ctx_st*& context,
                                                            std::vector<unsigned char>& lead) {
    if (context == nullptr)
        return nullptr;
    std::unique_ptr<TYNPLXMD5Pipeline> pipeline(new (std::nothrow) TYNPLXMD5Pipeline());
    if (!pipeline)
        return nullptr;
    for (size_t i = 0; i < kSlotCount; ++i) {
        std::unique_ptr<Slot> slot(new (std::nothrow) Slot());
        if (!slot)
            return nullptr;
        slot->bytes.reset(new (std::nothrow) unsigned char[kSlotSize]);
        if (!slot->bytes)
            return nullptr;
        pipeline->slots_[i] = std::move(slot);
    }
    // The other slots are the worker's to touch first: their pages are faulted in on its thread,
    // not on the caller's, which goes on filling the first slot meanwhile.
    pipeline->synced_.touching = true;
    pipeline->synced_.made = kSlotCount;
    pipeline->caller_.filling = pipeline->slots_[0].get();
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
    EVP_MD_CTX_free(threaded_.context);
}

void TYNPLXMD5Pipeline::Append(const void* bytes, size_t count) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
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

evp_md_ctx_st* TYNPLXMD5Pipeline::Finish() {
    if (caller_.filling->size > 0)
        HandOverFilledSlot();
    {
        // The worker ends by itself once nothing is pending: waiting for its end is one
        // hand-over between the threads, not two (the last slot hashed, then the stop).
        std::lock_guard<std::mutex> lock(mutex_);
        synced_.finishing = true;
    }
    slotReady_.notify_one();
    worker_.join();
    evp_md_ctx_st* context = threaded_.context;
    threaded_.context = nullptr;
    return context;
}

void TYNPLXMD5Pipeline::HandOverFilledSlot() {
    std::unique_lock<std::mutex> lock(mutex_);
    synced_.filled[(synced_.first + synced_.pending) % kMaxSlotCount] = caller_.filling;
    ++synced_.pending;
    caller_.filling = nullptr;
    slotReady_.notify_one();
    if (synced_.freeCount == 0 && synced_.made < kMaxSlotCount && !synced_.touching) {
        // Made outside the lock: the worker goes on meanwhile. A slot that cannot be made is
        // waited for instead.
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
        slotFree_.wait(lock, [this] { return synced_.freeCount > 0; });
        caller_.filling = synced_.free[--synced_.freeCount];
    }
    caller_.filling->size = 0;
}

void TYNPLXMD5Pipeline::Stop() {
    if (!worker_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        synced_.stop = true;
    }
    slotReady_.notify_one();
    worker_.join();
}

void TYNPLXMD5Pipeline::WorkerMain() {
    for (size_t i = 1; i < kSlotCount; ++i) {
        std::memset(slots_[i]->bytes.get(), 0, kSlotSize);
        std::lock_guard<std::mutex> lock(mutex_);
        synced_.free[synced_.freeCount++] = slots_[i].get();
        if (i + 1 == kSlotCount)
            synced_.touching = false;
        slotFree_.notify_one();
    }
    if (!threaded_.lead.empty()) {
        if (threaded_.context != nullptr &&
            EVP_DigestUpdate(threaded_.context, threaded_.lead.data(), threaded_.lead.size()) != 1) {
            EVP_MD_CTX_free(threaded_.context);
            threaded_.context = nullptr;
        }
        std::vector<unsigned char>().swap(threaded_.lead);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        slotReady_.wait(lock, [this] { return synced_.stop || synced_.pending > 0 || synced_.finishing; });
        // A stop leaves what is still pending unhashed: the digest is given up or already final.
        if (synced_.stop)
            return;
        if (synced_.pending == 0)
            return; // finishing, and every slot is hashed
        Slot* slot = synced_.filled[synced_.first];
        lock.unlock();
        // A digest that fails is dropped, so that no checksum is given for bytes it missed; the
        // slots are still given back, so that the caller never waits for nothing.
        if (threaded_.context != nullptr &&
            EVP_DigestUpdate(threaded_.context, slot->bytes.get(), slot->size) != 1) {
            EVP_MD_CTX_free(threaded_.context);
            threaded_.context = nullptr;
        }
        lock.lock();
        synced_.first = (synced_.first + 1) % kMaxSlotCount;
        --synced_.pending;
        synced_.free[synced_.freeCount++] = slot;
        slotFree_.notify_one();
    }
}
