/// @file
/// Trace objects: named channels, each with its own on/off switch, three severities, and
/// time-stamped lines to standard error or to a file.
///
/// Settings (read when a channel is created):
///   RZV_TRACE       comma-separated channel names to switch on, or "all"/"*"
///   RZV_TRACE_FILE  append the lines to this file instead of standard error
#pragma once

#include "TYNTypes.h"

#include <atomic>
#include <cstdarg>
#include <string>

class TYN_EXPORT RZVSysTrace {
public:
    explicit RZVSysTrace(const char* name);
    ~RZVSysTrace();
    RZVSysTrace(const RZVSysTrace&) = delete;
    RZVSysTrace& operator=(const RZVSysTrace&) = delete;

    void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Error(const char* sourceFile, int sourceLine, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    bool IsActive() const { return active_.load(std::memory_order_relaxed); }
    void SetActive(bool on) { active_.store(on, std::memory_order_relaxed); }
    const std::string& Name() const { return name_; }

private:
    void Write(const char* severity, const char* format, va_list args);
    std::string name_;
    std::string file_; // RZV_TRACE_FILE when the channel was created; empty: standard error
    std::atomic<bool> active_{false};
};

/// Factory: creates the channel named name into *trace; 0 or E_OUTOFMEMORY.
TYN_EXPORT long RZVSysTraceCreate__(RZVSysTrace** trace, const char* name);

/// Switches channels on at run time, as RZV_TRACE would ("all" or a comma-separated list); it
/// applies to channels created before and after the call. channels may be null (no change);
/// callable from any thread.
TYN_EXPORT void RZVSysTraceEnable(const char* channels);

// ---- log sink ---------------------------------------------------------------------------------

/// Receives one line of the library: `level` is "INFO", "WARN" or "ERROR", `text` the line
/// without time stamp or end of line (valid for the call only). May be called from any thread,
/// also from several at once.
using TYNLogSink = void (*)(void* context, const char* level, const char* text);

/// Which lines a sink receives (TYNSetLogSink's `lines`, a combination):
/// TYN_LOG_PRINTED, the library's own lines that go to standard output while the "TYNPLXClient"
/// trace channel is off (every message recorded in the error book, the errors pushed to
/// asynchronous monitors, a few warnings and notes), as the bare message; TYN_LOG_TRACED, the
/// lines of every trace channel that is switched on (RZV_TRACE, RZVSysTraceEnable; the library's
/// own lines among them while "TYNPLXClient" is on), which go to standard error or RZV_TRACE_FILE
/// otherwise, as "[channel] message".
constexpr unsigned TYN_LOG_PRINTED = 1;
constexpr unsigned TYN_LOG_TRACED = 2;
constexpr unsigned TYN_LOG_ALL = TYN_LOG_PRINTED | TYN_LOG_TRACED;

/// Routes the library's lines to sink instead of standard output, standard error or the trace
/// file, for the whole process; `lines` says which (the others go where they went before). A null
/// sink (or `lines` 0) puts everything back where it was. Pass TYNLogDiscard to silence them.
/// Callable from any thread. When it returns, no call of the previous sink is still running,
/// except one on the calling thread itself (a sink that replaces itself).
TYN_EXPORT void TYNSetLogSink(TYNLogSink sink, void* context, unsigned lines = TYN_LOG_ALL);

/// A sink that drops every line.
TYN_EXPORT void TYNLogDiscard(void* context, const char* level, const char* text);
