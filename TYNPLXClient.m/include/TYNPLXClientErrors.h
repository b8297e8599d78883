/// @file
/// The process-wide error book and the trace channel of the library.
#pragma once

#include "RZVSysTrace.h"
#include "TYNCollections.h"

#include <cstdint>

class TYNSysSimpleHashTable;

/// One entry of the error book: the messages recorded under one key (the session cookie).
///
/// The book is process-wide and thread-safe. A key is the cookie the caller passed to the
/// operation, "xxx=xxx" for the overloads without a cookie, "XXX=xxx" for the C entry points.
/// Messages end in " : Return Code <hex>" and stay until read off with getLastErrorMsg or
/// flushAllErrors; getAllErrorMsgs only copies them. Each message recorded is also printed with
/// the level "ERROR" (on standard output while the trace channel is off), and appended to the
/// TYNPLXCallMessages scopes of the recording thread.
class TYN_EXPORT TYNPLXClientErrors {
public:
    /// Records message + " : Return Code " + "%x" of code under key; returns code when it is
    /// negative, E_FAIL otherwise. When code is negative and a lower layer noted why the calling
    /// thread's last operation failed (TYNNoteFailureReason), that reason is recorded once as a
    /// line of its own just before the message. Safe to call from several threads.
    static long addErrorMsg(long code, const TYNUnicodeString& key, const TYNUnicodeString& message);
    /// Removes the newest text of key and returns it in text (empty when there is none).
    static void getLastErrorMsg(const TYNUnicodeString& key, TYNUnicodeString& text);
    /// Appends all texts of key, oldest first, to texts (a 1-based list); empties texts when key
    /// has no entry. The texts stay in the book.
    static void getAllErrorMsgs(const TYNUnicodeString& key, TYNListValTYNUnicodeString& texts);
    /// Destroys every entry, of every key (other threads' messages included).
    static void flushAllErrors();

    TYNPLXClientErrors(const TYNPLXClientErrors&) = default;
    TYNPLXClientErrors(TYNPLXClientErrors&&) = default;
    TYNPLXClientErrors& operator=(const TYNPLXClientErrors&) = default;
    TYNPLXClientErrors& operator=(TYNPLXClientErrors&&) = default;
    ~TYNPLXClientErrors() = default;

    /// Load-time set-up and unload (run by the library's initialiser, in the documented order).
    static void _createErrorBook();
    static void _destroyErrorBook();

protected:
    explicit TYNPLXClientErrors(const TYNUnicodeString& key) : key_(key) {}
    void pushError(const TYNUnicodeString& text) { messages_.Append(text); }
    static unsigned int GetHKey(void* entry);
    static int Compare(void* a, void* b);

private:
    TYNUnicodeString getLastError();
    /// The table, created on first use when the load-time initialiser has not run. Caller holds
    /// the book's mutex.
    static TYNSysSimpleHashTable* _book_locked();

    TYNListValTYNUnicodeString messages_;
    TYNUnicodeString key_;
    static TYNSysSimpleHashTable* _errorBook;
};

/// The messages of one call, apart from those of every other call.
///
/// From construction to destruction, every message that the calling thread records in the error
/// book (with the line of its own that says why a transport failed, when there is one) is also
/// appended here, whatever key it is filed under; messages that other threads record at the
/// same time, under the same cookie or not, are not. Wrap a call in one to know exactly what that
/// call recorded. The error book itself is unchanged: the messages are filed there as before and
/// stay until read off. Scopes nest (each active scope of the thread gets every message) and must
/// end on their thread in reverse order of their start. An asynchronous check-out records here
/// only what fails before its request went out; what its transfer reports reaches its monitor
/// (PushError), which may Add it.
///
/// Not thread-safe: use an object on the thread that made it (reading it from another thread
/// once that thread's call has returned is fine).
class TYN_EXPORT TYNPLXCallMessages {
public:
    /// Starts collecting the calling thread's messages.
    TYNPLXCallMessages();
    /// Stops collecting; the scope it covered collects alone again.
    ~TYNPLXCallMessages();
    TYNPLXCallMessages(const TYNPLXCallMessages&) = delete;
    TYNPLXCallMessages& operator=(const TYNPLXCallMessages&) = delete;

    /// The messages collected so far, oldest first, as the error book holds them (a 1-based list).
    const TYNListValTYNUnicodeString& Messages() const { return messages_; }
    /// Appends a message of the same call that arrived another way (an asynchronous monitor's
    /// PushError).
    void Add(const TYNUnicodeString& text) { messages_.Append(text); }

private:
    friend class TYNPLXClientErrors;
    TYNListValTYNUnicodeString messages_;
    TYNPLXCallMessages* previous_;
};

/// Activity statistics of one operation (the instance part) and the library's trace channel
/// (the static part).
class TYN_EXPORT TYNPLXClientTracing {
public:
    // ---- trace channel ----
    static void initTracing();
    /// One line at level "INFO", "WARN" or "ERROR"; to standard output when tracing is off.
    /// Callable from any thread.
    static void PLXprint(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static RZVSysTrace* PLXTrace;
    static RZVSysTrace* PLXActivity;
    static void _createTracingMutex();
    static void _destroyTracingMutex();

    // ---- statistics ----
    explicit TYNPLXClientTracing(const TYNUnicodeString& name);
    TYNPLXClientTracing(const TYNPLXClientTracing&) = default;
    TYNPLXClientTracing& operator=(const TYNPLXClientTracing&) = default;
    ~TYNPLXClientTracing();

    void ReadStart() { start(readStart_); }
    void ReadEnd() { end(readStart_, readTotal_); }
    void WriteStart() { start(writeStart_); }
    void WriteEnd() { end(writeStart_, writeTotal_); }
    void ZipStart() { start(zipStart_); }
    void ZipEnd() { end(zipStart_, zipTotal_); }
    void setSize(uint64_t size) { size_ = size; }
    void setCount(uint64_t count) { count_ = count; }
    void setZip(unsigned char zip) { zip_ = zip; }

    /// The statistics line as the destructor writes it (for tests and for the destructor).
    std::string FormatLine(uint64_t now) const;
    /// The steady clock (nanoseconds) at construction.
    uint64_t StartNs() const { return start_; }

private:
    void start(uint64_t& point);
    void end(uint64_t& point, uint64_t& total);

    uint64_t start_ = 0;
    uint64_t readStart_ = 0, writeStart_ = 0, zipStart_ = 0;
    uint64_t readTotal_ = 0, writeTotal_ = 0, zipTotal_ = 0;
    TYNUnicodeString name_;
    uint64_t size_ = 0;
    uint64_t count_ = 0;
    unsigned char zip_ = 0;
};

// Trace helpers: call the PLXTrace channel when it exists (the "(Info)" / "(Warning)" marks).
#define PLX_TRACE_INFO(...)                                                                                  \
    do {                                                                                                     \
        if (TYNPLXClientTracing::PLXTrace)                                                                   \
            TYNPLXClientTracing::PLXTrace->Info(__VA_ARGS__);                                                \
    } while (0)
#define PLX_TRACE_WARNING(...)                                                                               \
    do {                                                                                                     \
        if (TYNPLXClientTracing::PLXTrace)                                                                   \
            TYNPLXClientTracing::PLXTrace->Warning(__VA_ARGS__);                                             \
    } while (0)
#define PLX_TRACE_ERROR(...)                                                                                 \
    do {                                                                                                     \
        if (TYNPLXClientTracing::PLXTrace)                                                                   \
            TYNPLXClientTracing::PLXTrace->Error(__FILE__, __LINE__, __VA_ARGS__);                           \
    } while (0)
