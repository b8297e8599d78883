// One operation's transfers against its deadline (PLX_MAX_TIME_S): a check-in, a check-out or a
// large-file transfer makes several requests (a ping, the transfer, a retry), and the deadline is
// the operation's, not each request's. Internal to the library; not installed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

// The time the transfers of one operation have run so far, counted as each transfer counts its
// own (time this side holds a transfer back is left out). Shared by every transfer the operation
// starts, also those that end on the event-loop thread.
struct TYNHttpOperationTime {
    std::atomic<int64_t> usedNanoseconds{0};
};

// Marks the calling thread's operation from construction to destruction: every transfer that the
// thread starts meanwhile (the synchronous ones, and the asynchronous ones whose request it
// sends) adds its time to the operation's. A scope inside another one joins the outer
// operation (a large-file check-in that falls back to the ordinary one is one operation). Scopes
// end on their thread, in reverse order.
class TYNHttpOperationScope {
public:
    TYNHttpOperationScope();
    ~TYNHttpOperationScope();
    TYNHttpOperationScope(const TYNHttpOperationScope&) = delete;
    TYNHttpOperationScope& operator=(const TYNHttpOperationScope&) = delete;

    // The operation of the calling thread, or null outside every scope.
    static std::shared_ptr<TYNHttpOperationTime> Current();

private:
    std::shared_ptr<TYNHttpOperationTime> time_;
    const TYNHttpOperationScope* previous_;
};
