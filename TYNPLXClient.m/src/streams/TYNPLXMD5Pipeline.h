// A worker thread that runs an MD5 digest over bytes handed to it through a small ring of slots,
// so that the thread doing the I/O only copies the bytes and goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct evp_md_ctx_st;

// The caller's thread copies bytes into the slot it is filling and hands each full slot to the
// worker, which adds the slots to the digest in the order they were handed over. Slots come back
// to the caller as the worker is done with them. When every slot is with the worker, the caller
// adds a slot rather than wait, up to kMaxSlotCount: input that arrives in bursts (a transport
// reading a megabyte or more of one socket at a time) is taken at memory speed while the worker
// catches up, and the caller waits only when the worker is that far behind. Memory is at most
// kMaxSlotCount slots, whatever the length of the stream.
//
// Ownership: the digest context belongs to the worker from Start until Finish or the destructor
// has joined it; slots handed over belong to the worker until it gives them back. Append and
// Finish are called by one thread at a time (the owner of the wrapper).
class TYNPLXMD5Pipeline {
public:
    // Slots made at Start, and the most there may ever be.
    static constexpr size_t kSlotCount = 4;
    static constexpr size_t kMaxSlotCount = 8;
    static constexpr size_t kSlotSize = 256 * 1024;
    // The worker thread's name, as process listings show it.
    static constexpr const char* kWorkerThreadName = "plx-md5";

    // A pipeline that takes over the running digest in context and starts its worker; nullptr
    // (context left with the caller) when context is null or memory or a thread is refused.
    static std::unique_ptr<TYNPLXMD5Pipeline> Start(evp_md_ctx_st*& context);
    // The same, with lead as the first bytes of the stream: the worker hashes them where they
    // are before any slot, and frees them. lead is taken (left empty) when the pipeline starts.
    static std::unique_ptr<TYNPLXMD5Pipeline> Start(evp_md_ctx_st*& context,
                                                    std::vector<unsigned char>& lead);

    TYNPLXMD5Pipeline(const TYNPLXMD5Pipeline&) = delete;
    TYNPLXMD5Pipeline& operator=(const TYNPLXMD5Pipeline&) = delete;
    // Stops the worker, whether or not slots are still waiting, joins it and frees the digest.
    ~TYNPLXMD5Pipeline();

    // Adds count bytes, after those appended before.
    void Append(const void* bytes, size_t count);
    // Hands over the partial slot, waits until every slot is hashed, joins the worker and gives
    // the digest back, ready to be finalised; nullptr when an update failed. Call once.
    evp_md_ctx_st* Finish();

private:
    struct Slot {
        std::unique_ptr<unsigned char[]> bytes;
        size_t size = 0; // written by the caller before hand-over, read by the worker after
    };

    TYNPLXMD5Pipeline() = default;
    // Hands the slot being filled to the worker and takes a free one (or a new one) to fill.
    void HandOverFilledSlot();
    void Stop();
    void WorkerMain();

    std::unique_ptr<Slot> slots_[kMaxSlotCount]; // every slot made so far, owned here
    std::thread worker_;

    // Guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable slotReady_; // the worker waits here for a slot or for stop
    std::condition_variable slotFree_;  // the caller waits here for a slot given back
    struct {
        Slot* filled[kMaxSlotCount] = {}; // handed over, in order: a ring from first
        size_t first = 0;
        size_t pending = 0;             // slots in filled, the one being hashed included
        Slot* free[kMaxSlotCount] = {}; // given back, to be filled again
        size_t freeCount = 0;
        size_t made = 0; // slots in slots_
        bool stop = false;
        bool touching = false;  // the worker still touches the slots made at Start
        bool finishing = false; // Finish waits for the worker to end once nothing is pending
    } synced_;

    // Owned by the caller's thread.
    struct {
        Slot* filling = nullptr; // the slot being filled; its size says how far
    } caller_;

    // Owned by the worker thread while it runs, by the caller's thread before and after.
    struct {
        evp_md_ctx_st* context = nullptr; // null once an update failed
        std::vector<unsigned char> lead;  // hashed first, then freed
    } threaded_;
};
