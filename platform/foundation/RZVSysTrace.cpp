// Trace channels. Each line is formatted in full and written with one write under a
// process-wide lock, so lines of concurrent threads never interleave. Live channels are kept in
// a registry so that RZVSysTraceEnable reaches those created before the call.

#include "RZVSysTrace.h"

#include "TYNFoundationNative.h"
#include "TYNSystem.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>

namespace {

// Channel names switched on, as RZV_TRACE spells them.
struct Selection {
    bool all = false;
    // std::less<> lets find accept a string_view, so Has looks a name up without building a
    // temporary string.
    std::set<std::string, std::less<>> names;

    void Add(const char* list) {
        if (list == nullptr)
            return;
        std::string_view rest(list);
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            if (item.empty())
                continue;
            if (item == "all" || item == "*")
                all = true;
            else
                names.emplace(item);
        }
    }
    bool Has(std::string_view name) const { return all || names.find(name) != names.end(); }
};

struct TraceRegistry {
    std::mutex mutex;                      // guards everything below and serialises the writes
    std::set<RZVSysTrace*> channels;       // live channels
    Selection enabled;                     // switched on at run time by RZVSysTraceEnable
    std::map<std::string, intptr_t> files; // trace files opened so far, by name
};

// Never destroyed: channels may outlive the other static objects.
TraceRegistry& Registry() {
    // The language makes this initialisation thread-safe, so threads racing for the first call get
    // the same registry.
    static auto* registry = new TraceRegistry;
    return *registry;
}

// The file lines go to; the registry lock is held. Falls back to standard error when the file
// cannot be opened.
intptr_t OutputFor_locked(TraceRegistry& registry, const std::string& file) {
    if (file.empty())
        return tynnative::StandardError();
    const auto it = registry.files.find(file);
    if (it != registry.files.end())
        return it->second;
    const intptr_t fd = tynnative::OpenAppendFile(file);
    if (fd < 0)
        return tynnative::StandardError();
    registry.files.emplace(file, fd);
    return fd;
}

void AppendFormatted(std::string& out, const char* format, va_list args) {
    char small[1024];
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0)
        return;
    if (static_cast<size_t>(needed) < sizeof small) {
        out.append(small, static_cast<size_t>(needed));
        return;
    }
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(needed) + 1);
    va_copy(copy, args);
    std::vsnprintf(out.data() + at, static_cast<size_t>(needed) + 1, format, copy);
    va_end(copy);
    out.resize(at + static_cast<size_t>(needed));
}

// "YYYY-MM-DD hh:mm:ss.mmm" in local time.
void AppendTimestamp(std::string& out) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    long offset = 0;
    TYNLocalTime(t, local, offset);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    out += stamp;
}

// "<timestamp> [<channel>] <severity> <message><suffix>\n": one line whatever the message ends with.
std::string FormatLine(const std::string& channel, const char* severity, const char* format, va_list args,
                       const std::string& suffix) {
    std::string line;
    line.reserve(128);
    AppendTimestamp(line);
    line += " [";
    line += channel;
    line += "] ";
    line += severity;
    line += ' ';
    if (format != nullptr)
        AppendFormatted(line, format, args);
    if (line.back() == '\n')
        line.pop_back();
    line += suffix;
    line += '\n';
    return line;
}

void WriteLine(const std::string& file, const std::string& line) {
    TraceRegistry& registry = Registry();
    const int saved = errno; // tracing must not disturb the caller's system error
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        tynnative::WriteAll(OutputFor_locked(registry, file), line.data(), line.size());
    }
    errno = saved;
}

// The process-wide log sink. The lines it takes are read without the lock on the fast path; a
// call of the sink counts as running, under the generation of the sink it copied, from the copy
// of sink and context until it returns, so that TYNSetLogSink waits for the calls of the sinks it
// replaced and never for those of the new one.
struct LogSinkState {
    std::mutex mutex;
    std::condition_variable idle;
    TYNLogSink sink = nullptr;
    void* context = nullptr;
    unsigned lines = 0;
    uint64_t generation = 0;
    std::map<uint64_t, int> running; // generation -> calls running; no entry for none
};

LogSinkState& Sinks() {
    static auto* state = new LogSinkState; // never destroyed: lines may come during exit
    return *state;
}

std::atomic<unsigned> sinkLines{0};
thread_local int t_insideSink = 0;

// "[channel] message<suffix>": a channel's line as a sink receives it.
std::string SinkText(const std::string& channel, const char* format, va_list args,
                     const std::string& suffix) {
    std::string text = "[" + channel + "] ";
    if (format != nullptr)
        AppendFormatted(text, format, args);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    text += suffix;
    return text;
}

// One line of a channel: to the sink that takes traced lines, else to the channel's output.
void Emit(const std::string& channel, const std::string& file, const char* severity, const char* format,
          va_list args, const std::string& suffix) {
    if (TYNLogSinkWants(TYN_LOG_TRACED) &&
        TYNLogToSink(TYN_LOG_TRACED, severity, SinkText(channel, format, args, suffix).c_str()))
        return;
    WriteLine(file, FormatLine(channel, severity, format, args, suffix));
}

// Returns a pointer into path, not a copy: "src/net/a.cpp" gives "a.cpp", and a path without a
// separator comes back whole.
const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* last = slash > backslash ? slash : backslash;
    return last != nullptr ? last + 1 : path;
}

} // namespace

RZVSysTrace::RZVSysTrace(const char* name) : name_(name != nullptr ? name : "") {
    const char* file = std::getenv("RZV_TRACE_FILE");
    if (file != nullptr)
        file_ = file;
    Selection fromEnvironment;
    fromEnvironment.Add(std::getenv("RZV_TRACE"));
    TraceRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    SetActive(fromEnvironment.Has(name_) || registry.enabled.Has(name_));
    registry.channels.insert(this);
}

// Only the registration goes; the trace file stays open because other channels may be writing to
// it.
RZVSysTrace::~RZVSysTrace() {
    TraceRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.channels.erase(this);
}

void RZVSysTrace::Info(const char* format, ...) {
    if (!IsActive())
        return;
    va_list args;
    va_start(args, format);
    Write("INFO", format, args);
    va_end(args);
}

void RZVSysTrace::Warning(const char* format, ...) {
    if (!IsActive())
        return;
    va_list args;
    va_start(args, format);
    Write("WARN", format, args);
    va_end(args);
}

void RZVSysTrace::Error(const char* sourceFile, int sourceLine, const char* format, ...) {
    if (!IsActive())
        return;
    std::string where;
    if (sourceFile != nullptr)
        where = std::string(" (") + BaseName(sourceFile) + ":" + std::to_string(sourceLine) + ")";
    va_list args;
    va_start(args, format);
    Emit(name_, file_, "ERROR", format, args, where);
    va_end(args);
}

void RZVSysTrace::Write(const char* severity, const char* format, va_list args) {
    Emit(name_, file_, severity, format, args, {});
}

long RZVSysTraceCreate__(RZVSysTrace** trace, const char* name) {
    if (trace == nullptr)
        return E_INVALIDARG;
    *trace = new (std::nothrow) RZVSysTrace(name);
    return *trace != nullptr ? S_OK : E_OUTOFMEMORY;
}

void RZVSysTraceEnable(const char* channels) {
    TraceRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.enabled.Add(channels);
    for (RZVSysTrace* channel : registry.channels)
        if (registry.enabled.Has(channel->Name()))
            channel->SetActive(true);
}

bool TYNLogSinkWants(unsigned kind) {
    return (sinkLines.load(std::memory_order_acquire) & kind) != 0;
}

bool TYNLogToSink(unsigned kind, const char* level, const char* text) {
    if (!TYNLogSinkWants(kind))
        return false;
    LogSinkState& state = Sinks();
    TYNLogSink sink = nullptr;
    void* context = nullptr;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if ((state.lines & kind) == 0 || state.sink == nullptr)
            return false;
        sink = state.sink;
        context = state.context;
        generation = state.generation;
        ++state.running[generation];
    }
    ++t_insideSink;
    sink(context, level != nullptr ? level : "INFO", text != nullptr ? text : "");
    --t_insideSink;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.running.find(generation);
        if (--it->second == 0) {
            state.running.erase(it);
            state.idle.notify_all();
        }
    }
    return true;
}

void TYNSetLogSink(TYNLogSink sink, void* context, unsigned lines) {
    LogSinkState& state = Sinks();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (sink == nullptr)
        lines = 0;
    state.sink = lines != 0 ? sink : nullptr;
    state.context = lines != 0 ? context : nullptr;
    state.lines = lines & TYN_LOG_ALL;
    const uint64_t replaced = state.generation++;
    sinkLines.store(state.lines, std::memory_order_release);
    // A sink that replaces itself would wait for its own call.
    if (t_insideSink == 0)
        state.idle.wait(lock, [&state, replaced] {
            return state.running.empty() || state.running.begin()->first > replaced;
        });
}

void TYNLogDiscard(void* /*context*/, const char* /*level*/, const char* /*text*/) {}
