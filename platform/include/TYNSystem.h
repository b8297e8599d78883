// Operating-system services of the platform: clocks, the mutex, the environment, the shared
// library loader, file utilities and the process starter. Every OS call of the library goes
// through here, so that a Windows port only replaces these sources.
#pragma once

#include "TYNUnicodeString.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// ---- clocks -------------------------------------------------------------------------------
// Wall-clock time point.
class TYNTime {
public:
    static TYNTime GetCurrentLocalTime();
    // Seconds since 1970-01-01 UTC.
    int64_t Gettime_t() const { return seconds_; }

private:
    int64_t seconds_ = 0;
};

// Thread-safe broken-down clock: SetCurrentTime, then GetTime (local time). GetTime gives the
// full year, month 1..12, day 1..31, millisecond 0..999, the offset of local time east of UTC in
// minutes, dayOfWeek 0 (Sunday)..6 and dayOfYear 1..366.
class TYNSysTSTime {
public:
    void SetCurrentTime();
    void GetTime(int& year, int& month, int& day, int& hour, int& minute, int& second, int& millisecond,
                 int& timeZoneMinutes, int& dayOfWeek, int& dayOfYear) const;

private:
    int64_t epochMilliseconds_ = 0;
};

// The local time of t (seconds since 1970 UTC) in the time zone of the system, and the offset of
// local time east of UTC in seconds at that instant; false when t cannot be converted. Thread-safe.
bool TYNLocalTime(std::time_t t, std::tm& local, long& offsetSeconds);

// Monotonic clock in nanoseconds.
uint64_t TYNSteadyNowNs();

// The platform's release-level query: fills the release number; 0 on success.
long TYNGetReleaseLevel(int& release);

// ---- mutex --------------------------------------------------------------------------------
// A mutex that is not tied to a thread: TYNMutex(1, 1, 0) is created already held by its
// creator and may be released from that thread and then locked and destroyed by another.
class TYNMutex {
public:
    TYNMutex(int createFlag = 0, int initiallyOwned = 0, int reserved = 0);
    ~TYNMutex();
    TYNMutex(const TYNMutex&) = delete;
    TYNMutex& operator=(const TYNMutex&) = delete;
    void Lock();
    void Unlock();
    bool IsLocked() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool locked_ = false;
};

// A std::mutex that, in debug builds, records which thread holds it, so that a function that
// must be called with the lock held (named ..._synced) can assert so with TYN_ASSERT_HELD.
// Release builds (NDEBUG) keep nothing but the mutex. Lock it with std::lock_guard or
// std::unique_lock; wait on a std::condition_variable through Wait or WaitFor, which keep the
// record true across the wait.
class TYNCheckedMutex {
public:
    void lock() {
        mutex_.lock();
        NoteOwner();
    }
    bool try_lock() {
        if (!mutex_.try_lock())
            return false;
        NoteOwner();
        return true;
    }
    void unlock() {
        ForgetOwner();
        mutex_.unlock();
    }

#ifndef NDEBUG
    bool HeldByCurrentThread() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
#endif

    // condition.wait(lock, ready) for a lock that holds this mutex.
    template <class Ready>
    void Wait(std::condition_variable& condition, std::unique_lock<TYNCheckedMutex>& lock, Ready ready) {
        Adopted adopted(*this, lock);
        condition.wait(adopted.native, WhileHeld(ready));
    }

    // condition.wait_for(lock, timeout, ready) for a lock that holds this mutex.
    template <class Duration, class Ready>
    bool WaitFor(std::condition_variable& condition, std::unique_lock<TYNCheckedMutex>& lock,
                 const Duration& timeout, Ready ready) {
        Adopted adopted(*this, lock);
        return condition.wait_for(adopted.native, timeout, WhileHeld(ready));
    }

private:
    // The held mutex as the condition variable needs it, for the length of one wait; the caller's
    // lock keeps owning it. The record names no thread during the wait and the waiter after it.
    struct Adopted {
        Adopted(TYNCheckedMutex& owner, std::unique_lock<TYNCheckedMutex>& lock)
            : owner(owner), native(owner.mutex_, std::adopt_lock) {
            (void)lock;
            assert(lock.mutex() == &owner && lock.owns_lock());
            owner.ForgetOwner();
        }
        ~Adopted() {
            owner.NoteOwner(); // held again, also after a timeout
            native.release();
        }
        Adopted(const Adopted&) = delete;
        Adopted& operator=(const Adopted&) = delete;
        TYNCheckedMutex& owner;
        std::unique_lock<std::mutex> native;
    };

    // ready as the condition variable evaluates it (lock held): the record names this thread
    // while ready runs, and no thread while the wait goes on.
    template <class Ready> auto WhileHeld(Ready& ready) {
        return [this, &ready] {
            NoteOwner();
            if (ready())
                return true;
            ForgetOwner();
            return false;
        };
    }

#ifndef NDEBUG
    void NoteOwner() {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void ForgetOwner() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
    // Written only by the holder; read by any thread, which compares it with its own id.
    std::atomic<std::thread::id> owner_{};
#else
    void NoteOwner() {}
    void ForgetOwner() {}
#endif
    std::mutex mutex_;
};

// Asserts, in debug builds, that the calling thread holds the TYNCheckedMutex m.
#ifndef NDEBUG
#define TYN_ASSERT_HELD(m) assert((m).HeldByCurrentThread())
#else
#define TYN_ASSERT_HELD(m) ((void)0)
#endif

// ---- log sink -----------------------------------------------------------------------------
// Hands one line to the sink installed for kind (TYN_LOG_PRINTED or TYN_LOG_TRACED, see
// TYNSetLogSink in RZVSysTrace.h): true when a sink took it, false when the caller writes it the
// usual way.
bool TYNLogToSink(unsigned kind, const char* level, const char* text);
// Whether a sink takes lines of kind now (a hint: TYNLogToSink decides).
bool TYNLogSinkWants(unsigned kind);

// ---- environment --------------------------------------------------------------------------
// Value of an environment variable, or null when it is not set.
const char* TYNGetEnv(const char* name);

// ---- failure reasons ----------------------------------------------------------------------
// A lower layer notes why the last operation of the calling thread failed, in its own words
// (the transport keeps libcurl's text: "Failed to connect to ..."); the library's error book
// records it once, beside the message of the operation that failed. Each thread has its own.
// Null or "" clears the note.
void TYNNoteFailureReason(const char* text);
// The noted reason ("" when there is none); the note is emptied.
std::string TYNTakeFailureReason();

// ---- shared libraries ---------------------------------------------------------------------
class TYNThrLibraryManager {
public:
    // Loads a shared library by name (dlopen search rules); true when loaded. Loading the same
    // name twice answers the handle of the first load.
    static bool LoadLibraryW(const TYNUnicodeString& name, void** handle = nullptr);
    // Entry point of a library loaded before, or null.
    static void* GetFunctionAddress(const TYNUnicodeString& library, const char* function);
};

// ---- files --------------------------------------------------------------------------------
struct TYNStat64 {
    uint64_t size = 0;
    int64_t modified = 0; // seconds since 1970
    bool isDirectory = false;
    bool isRegular = false; // a plain file (not a directory, pipe, FIFO, device or socket)
};

// Size and kind of a file; flags is ignored (the library passes 2). 0 or a negative result.
long TYNFileStat64(const TYNUnicodeString& path, TYNStat64* stat, int flags);
// Copies a file (contents and permission bits); replaces target. flags is ignored. A target that
// is the source itself (same file, also through a hard link) is refused rather than truncated.
long TYNFCopy(const TYNUnicodeString& source, const TYNUnicodeString& target, int flags);
long _TYNDeleteFile(const TYNUnicodeString& path);
// Removes an empty directory; 0 on success.
long TYNDeleteDirectory(const TYNUnicodeString& path);
// Access test: mode 0 existence, 2 write, 4 read (as access(2)); 0 when granted.
long _TYNFileAccess(const TYNUnicodeString& path, int mode);
// Hard link newName to the existing file; 0 on success, the system error in TYNGetLastError().
long TYNCreateHardLink(const TYNUnicodeString& newName, const TYNUnicodeString& existing);
// Renames source to target without replacing target and without copying across file systems:
// an existing target fails with EEXIST, another file system with EXDEV (see TYNGetLastError).
long TYNMoveFile(const TYNUnicodeString& source, const TYNUnicodeString& target);
// Renames source over target, replacing it in one step (both in one file system). When target
// exists, source first takes its permission bits. 0 on success, the system error in
// TYNGetLastError() otherwise.
long TYNReplaceFile(const TYNUnicodeString& source, const TYNUnicodeString& target);
// True when the path exists (file or directory).
bool TYNPathExists(const TYNUnicodeString& path);
// Creates one directory (mode 0777 under the umask); 0 on success, else -1 with errno set.
int TYNMkdir(const TYNUnicodeString& path);
void TYNSleepMs(unsigned int milliseconds);
// The last system error of the calling thread (errno).
unsigned long TYNGetLastError();
// The system's words for a system error ("No space left on device").
TYNUnicodeString TYNSystemErrorText(unsigned long error);
int TYNGetPid();
// A watch on a started thread that tells, also after the thread was detached, whether it has
// ended: at the exit of a process Windows ends the other threads before the exit handlers of a
// DLL run, so such a handler must not wait for them. Made before the thread is detached; never
// freed (the few bytes live as long as the process).
class TYNThreadWatch;
TYNThreadWatch* TYNWatchThread(std::thread& thread);
// Whether the watched thread has ended (also: was ended with the process). False for null.
bool TYNThreadHasEnded(const TYNThreadWatch* watch);
// Waits until the watched thread has ended, at most until deadline; whether it has. Where a
// thread's end cannot be seen from outside (POSIX, see TYNThreadHasEnded) it answers false at
// once. A thread that has left its function still runs its exit (thread-local destructors, the
// runtime's and the DLLs' thread detach, under their locks): a process that exits then may end
// it while it holds one of those locks, which the process's own teardown then waits for.
bool TYNAwaitThreadEnd(const TYNThreadWatch* watch, std::chrono::steady_clock::time_point deadline);
// The wait of an exit handler for a process-wide thread it asked to stop: until the thread says
// it stopped (stopped set under lock's mutex, changed notified) or has ended already, then for
// its real end, all within limit. Returns with lock released.
inline void TYNAwaitThreadStop(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                               const bool& stopped, const TYNThreadWatch* watch,
                               std::chrono::steady_clock::duration limit) {
    constexpr auto kGlance = std::chrono::milliseconds(10); // how often to look for an ended thread
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopped && !TYNThreadHasEnded(watch) && std::chrono::steady_clock::now() < deadline)
        changed.wait_for(lock, kGlance, [&stopped] { return stopped; });
    const bool hasStopped = stopped;
    lock.unlock();
    if (hasStopped)
        TYNAwaitThreadEnd(watch, deadline);
}
// Keeps the library's code loaded for the life of the process (a DLL that a caller unloads while
// one of its threads still runs would pull the code away under it). Idempotent.
void TYNKeepLibraryLoaded();

// Names a thread (at most 15 characters are kept), for debuggers and process listings.
void TYNSetThreadName(std::thread& thread, const char* name);
// Joins two path pieces with the native separator.
TYNUnicodeString TYNJoinPath(const TYNUnicodeString& a, const TYNUnicodeString& b);
// Converts every backslash to the native separator (a no-op on Windows).
TYNUnicodeString TYNToNativeSeparators(const TYNUnicodeString& path);
// The position of the last separator of a native path, -1 without one: a slash, and on Windows a
// backslash too (Windows takes both).
long TYNLastNativeSeparator(const TYNUnicodeString& path);
// The position of the last slash or backslash, -1 without one, on every OS: for the names that
// callers and servers may write Windows-style, whose last component names a stream or a file.
long TYNLastNameSeparator(const TYNUnicodeString& path);

// Lets the file at path be read as its directory allows: the file takes the directory's group
// when the caller may give it, and gains the directory's read bits — the owner's; the group's
// only when the file has the directory's group; the others' only when others may reach the
// directory (search on it and on every directory above). 0 on success, E_FAIL with the system
// error in TYNGetLastError() when the file or its directory cannot be examined or the mode
// cannot be changed.
long TYNInheritDirectoryAccess(const TYNUnicodeString& path);

// Starts a program with an argument vector (argv[0] is looked up on PATH), without a shell, and
// waits for it. Answers 0 and the exit status in exitCode (128 + the signal number when a signal
// ended it), or a negative result when the program could not be started (E_INVALIDARG for an
// empty vector).
long TYNStartProcess(const std::vector<TYNUnicodeString>& argv, int& exitCode);
