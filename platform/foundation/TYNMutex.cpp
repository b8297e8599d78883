// TYNMutex: a lock that belongs to no thread. A flag guarded by a std::mutex says whether it is
// held; Lock waits on a condition variable until the flag drops. So the thread that created it
// held may release it, and another thread may then lock it and destroy it.

#include "TYNSystem.h"

TYNMutex::TYNMutex(int /*createFlag*/, int initiallyOwned, int /*reserved*/) : locked_(initiallyOwned != 0) {}

TYNMutex::~TYNMutex() = default;

void TYNMutex::Lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return !locked_; });
    locked_ = true;
}

void TYNMutex::Unlock() {
    // Notify while holding the lock: the woken thread may destroy this object as soon as it
    // gets the lock, so nothing here may touch the condition variable after the lock is gone.
    std::lock_guard<std::mutex> lock(mutex_);
    locked_ = false;
    released_.notify_one();
}

bool TYNMutex::IsLocked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return locked_;
}
