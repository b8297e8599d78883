// The library's trace channel and the activity statistics of one operation.
//
// Two platform trace objects: "TYNPLXClient" for the library's own lines and "PLXActivity" for
// one statistics line per operation. They are created once, by the first initTracing, and live
// until the process ends. PLXprint writes to the "TYNPLXClient" channel when it is on, and to
// standard output with a time-stamped header when it is off (or to the host's log sink,
// TYNSetLogSink, instead of either).
#include "TYNPLXClientErrors.h"

#include "TYNSystem.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

RZVSysTrace* TYNPLXClientTracing::PLXTrace = nullptr;
RZVSysTrace* TYNPLXClientTracing::PLXActivity = nullptr;

namespace {

// Size of the header and message buffers of PLXprint; longer output is cut at size - 1.
constexpr size_t kPrintBufferSize = 1024;
// Size of the statistics line buffer.
constexpr size_t kStatisticsBufferSize = 2048;
// Where Error lines of PLXprint say they come from.
constexpr const char* kTracingSourceFile = "TYNPLXClientTracing.cpp";
constexpr int kTracingSourceLine = 55;
constexpr uint64_t kNanosecondsPerMillisecond = 1000000;

// Guards the creation of the two trace objects. Created by the library's load-time
// initialiser, destroyed at unload.
TYNMutex* tracingMutex = nullptr;
// Stands in for tracingMutex when the initialiser has not run (unit tests that link only the
// lower floors of the library). Constant-initialised, so it always exists.
std::mutex fallbackTracingMutex;

void createChannel(RZVSysTrace*& channel, const char* name) {
    if (channel != nullptr)
        return;
    RZVSysTrace* created = nullptr;
    // A failed creation leaves the channel null: its tracing is then skipped.
    if (RZVSysTraceCreate__(&created, name) >= 0)
        channel = created;
}

} // namespace

void TYNPLXClientTracing::_createTracingMutex() {
    if (tracingMutex == nullptr)
        tracingMutex = new (std::nothrow) TYNMutex();
}

void TYNPLXClientTracing::_destroyTracingMutex() {
    delete tracingMutex;
    tracingMutex = nullptr;
}

void TYNPLXClientTracing::initTracing() {
    if (tracingMutex != nullptr) {
        tracingMutex->Lock();
        createChannel(PLXTrace, "TYNPLXClient");
        createChannel(PLXActivity, "PLXActivity");
        tracingMutex->Unlock();
        return;
    }
    std::lock_guard<std::mutex> lock(fallbackTracingMutex);
    createChannel(PLXTrace, "TYNPLXClient");
    createChannel(PLXActivity, "PLXActivity");
}

void TYNPLXClientTracing::PLXprint(const char* level, const char* format, ...) {
    if (level == nullptr)
        level = "INFO";
    char message[kPrintBufferSize];
    std::memset(message, 0, sizeof message);
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
    }

    RZVSysTrace* trace = PLXTrace;
    if (trace != nullptr && trace->IsActive()) {
        if (std::strcmp(level, "ERROR") == 0) {
            trace->Error(kTracingSourceFile, kTracingSourceLine, "%s", message);
        } else if (std::strcmp(level, "WARN") == 0) {
            trace->Warning("%s", message);
        } else {
            trace->Info("%s", message);
        }
        return;
    }
    // A log sink of the host takes what would go to standard output.
    if (TYNLogToSink(TYN_LOG_PRINTED, level, message))
        return;

    TYNSysTSTime clock;
    clock.SetCurrentTime();
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    int timeZone = 0, dayOfWeek = 0, dayOfYear = 0;
    clock.GetTime(year, month, day, hour, minute, second, millisecond, timeZone, dayOfWeek, dayOfYear);
    char header[kPrintBufferSize];
    std::memset(header, 0, sizeof header);
    std::snprintf(header, sizeof header, "[%d-%02d-%02d@%02d:%02d:%02d.%03d][TYNPLXClient][%s] ", year, month,
                  day, hour, minute, second, millisecond, level);

    // One write per line, so that lines of several threads do not mix within a line.
    char line[2 * kPrintBufferSize + 2];
    const int lineLength = std::snprintf(line, sizeof line, "%s%s\n", header, message);
    if (lineLength > 0)
        std::fwrite(line, 1, static_cast<size_t>(lineLength), stdout);
    std::fflush(stdout);
}

// ---- statistics ---------------------------------------------------------------------------

TYNPLXClientTracing::TYNPLXClientTracing(const TYNUnicodeString& name) : name_(name) {
    start(start_);
}

TYNPLXClientTracing::~TYNPLXClientTracing() {
    const uint64_t now = TYNSteadyNowNs();
    if (PLXActivity == nullptr)
        return;
    const std::string line = FormatLine(now);
    PLXActivity->Info("%s", line.c_str());
}

std::string TYNPLXClientTracing::FormatLine(uint64_t now) const {
    char line[kStatisticsBufferSize];
    std::memset(line, 0, sizeof line);
    const uint64_t total = now >= start_ ? now - start_ : 0;
    std::snprintf(line, sizeof line,
                  "%s: Total %" PRIu64 " ms, Read %" PRIu64 " ms, Write %" PRIu64 " ms, %" PRIu64
                  " Files, Size %" PRIu64 " B, Zip %" PRIu64 " ms",
                  UTF8(name_), total / kNanosecondsPerMillisecond, readTotal_ / kNanosecondsPerMillisecond,
                  writeTotal_ / kNanosecondsPerMillisecond, count_, size_,
                  zipTotal_ / kNanosecondsPerMillisecond);
    return line;
}

void TYNPLXClientTracing::start(uint64_t& point) {
    point = TYNSteadyNowNs();
}

void TYNPLXClientTracing::end(uint64_t& point, uint64_t& total) {
    total += TYNSteadyNowNs() - point;
}
