// A worker thread that runs an MD5 digest over bytes handed to it: copied into a small ring of
// slots, or lent as the blocks they already lie in, so that the thread doing the I/O only copies
// the bytes (or not even that) and goes on.
#pragma once

#include "TYNSystem.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct TYNMD5Context;

// The caller's thread either copies bytes into the slot it is filling and hands each full slot to
// the worker (Append), or hands over a block from malloc that holds the bytes (AppendAdopted);
// the worker adds both to the digest in the order they were handed over. Slots and blocks come
// back to the caller as the worker is done with them. When every slot
// is with the worker, the caller adds a slot rather than wait, up to kMaxSlotCount: input that
// arrives in bursts (a transport reading a megabyte or more of one socket at a time) is taken at
// memory speed while the worker catches up, and the caller waits only when the worker is that far
// behind. Adopted blocks are handed over in batches of about a slot's size (one hand-over, and at
// most one wake-up of the worker, for many small blocks) and freed by the caller's thread once the
// worker has hashed them, so that the caller's allocator never sees another thread free its
// memory. The blocks a pipeline holds (handed over and not yet freed) stay within
// kMaxAdoptedBurstBytes, and within kMaxAdoptedBytes while the blocks of all pipelines together
// exceed kMaxAdoptedProcessBytes (one batch larger than that is taken alone); the caller waits for
// the worker beyond. Memory is at most kMaxSlotCount slots, kMaxAdoptedBurstBytes of blocks and one
// batch, whatever the length of the stream.
//
// Ownership: the digest context belongs to the worker from Start until Finish or the destructor
// has joined it; slots handed over belong to the worker until it gives them back; an adopted
// block belongs to the pipeline from the call on. Append, AppendAdopted and Finish are called by
// one thread at a time (the owner of the wrapper).
class TYNPLXMD5Pipeline {
public:
    // The most slots there may ever be (one is made at Start, the others when needed).
    static constexpr size_t kMaxSlotCount = 8;
    static constexpr size_t kSlotSize = 256 * 1024;
    // The bytes of adopted blocks that a pipeline may always hold, and the most it may hold while
    // the adopted blocks of every pipeline of the process stay within kMaxAdoptedProcessBytes: a
    // worker that falls behind a fast transfer does not hold the caller (for the asynchronous
    // client, every transfer) up at once, and many pipelines together stay bounded too.
    static constexpr size_t kMaxAdoptedBytes = kMaxSlotCount * kSlotSize;
    static constexpr size_t kMaxAdoptedBurstBytes = 4 * kMaxAdoptedBytes;
    static constexpr size_t kMaxAdoptedProcessBytes = 32 * 1024 * 1024;
    // The most slots and blocks that the pipeline may hold at once, and the most blocks in a
    // batch.
    static constexpr size_t kMaxPending = 1024;
    static constexpr size_t kMaxBatch = 32;
    // The worker thread's name, as process listings show it.
    static constexpr const char* kWorkerThreadName = "plx-md5";

    // A pipeline that takes over the running digest in context and starts its worker; nullptr
    // (context left with the caller) when context is null or memory or a thread is refused.
    static std::unique_ptr<TYNPLXMD5Pipeline> Start(TYNMD5Context*& context);
    // The same, with lead as the first bytes of the stream: the worker hashes them where they
    // are before anything else, and frees them. lead is taken (left empty) when the pipeline
    // starts.
    static std::unique_ptr<TYNPLXMD5Pipeline> Start(TYNMD5Context*& context,
                                                    std::vector<unsigned char>& lead);

    TYNPLXMD5Pipeline(const TYNPLXMD5Pipeline&) = delete;
    TYNPLXMD5Pipeline& operator=(const TYNPLXMD5Pipeline&) = delete;
    // Stops the worker, whether or not slots or blocks are still waiting, joins it, frees every
    // block still held and the digest.
    ~TYNPLXMD5Pipeline();

    // Adds count bytes (copied), after those appended before.
    void Append(const void* bytes, size_t count);
    // Adds the count bytes at bytes, which lie in block (blockSize bytes from malloc), after those
    // appended before: the worker hashes them where they are, and block is freed on the caller's
    // thread (by a later call, Finish or the destructor) once they are hashed. Takes block.
    void AppendAdopted(void* block, size_t blockSize, const void* bytes, size_t count);
    // Hands over the partial slot, waits until everything handed over is hashed, joins the worker
    // and gives the digest back, ready to be finalised; nullptr when an update failed. Call once.
    TYNMD5Context* Finish();

private:
    struct Slot {
        std::unique_ptr<unsigned char[]> bytes;
        size_t size = 0; // written by the caller before hand-over, read by the worker after
    };
    // What waits for the worker: a slot, given back once hashed, or an adopted block, freed once
    // its bytes are hashed.
    struct Pending {
        Slot* slot = nullptr;
        void* block = nullptr;
        size_t blockSize = 0;
        const unsigned char* bytes = nullptr;
        size_t size = 0;
    };

    TYNPLXMD5Pipeline() = default;
    // Hands the slot being filled to the worker (after the batch); the next Append takes another.
    void HandOverFilledSlot();
    // Adds pending to the batch.
    void Batch(const Pending& pending);
    // Queues the batch for the worker once there is room for it, and frees the blocks the worker
    // is done with.
    void HandOverBatch();
    // Whether a batch of bytes of blocks fits beside what the pipeline holds (mutex_ held).
    bool RoomForBatch_synced(size_t count, size_t bytes) const;
    // Accounts bytes of adopted blocks held by this pipeline (negative: freed).
    void CountAdopted_synced(long long bytes);
    // A free slot to fill: given back, or a new one, or the first one given back.
    void TakeSlot();
    void Stop();
    // Once the worker is gone: frees every adopted block still held (queued, hashed or batched)
    // and takes their bytes off the counts.
    void FreeHeldBlocks();
    void WorkerMain();
    // Adds bytes to the worker's digest; a digest that fails is dropped.
    void Hash_threaded(const void* bytes, size_t count);

    std::unique_ptr<Slot> slots_[kMaxSlotCount]; // every slot made so far, owned here
    std::thread worker_;

    // Guarded by mutex_.
    TYNCheckedMutex mutex_;
    std::condition_variable ready_; // the worker waits here for something to hash or for stop
    std::condition_variable room_;  // the caller waits here for a slot or room in the queue
    struct {
        std::unique_ptr<Pending[]> queue; // handed over, in order: a ring of kMaxPending from first
        size_t first = 0;
        size_t pending = 0;                // entries in queue, the one being hashed included
        std::unique_ptr<Pending[]> hashed; // kMaxPending: blocks hashed, for the caller to free
        size_t hashedCount = 0;
        size_t adoptedBytes = 0;        // bytes of the blocks in queue and in hashed
        Slot* free[kMaxSlotCount] = {}; // given back, to be filled again
        size_t freeCount = 0;
        size_t made = 0; // slots in slots_
        bool stop = false;
        bool finishing = false; // Finish waits for the worker to end once nothing is pending
    } synced_;

    // Owned by the caller's thread.
    struct {
        Slot* filling = nullptr;       // the slot being filled (its size says how far), or none
        Pending batch[kMaxBatch] = {}; // handed over by the next HandOverBatch, in order
        size_t batched = 0;
        size_t batchBytes = 0;
        std::unique_ptr<Pending[]> freeing; // kMaxPending: swapped with the hashed blocks, freed
    } caller_;

    // Owned by the worker thread while it runs, by the caller's thread before and after.
    struct {
        TYNMD5Context* context = nullptr; // null once an update failed
        std::vector<unsigned char> lead;  // hashed first, then freed
    } threaded_;
};
