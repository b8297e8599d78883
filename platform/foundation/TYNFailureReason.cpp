// The per-thread note of why the last operation failed (see TYNSystem.h).

#include "TYNSystem.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

#if defined(_WIN32)
// A thread-local object with a destructor is not safe with MinGW-w64's emulated thread-local
// storage: at a thread's end the runtime may free the storage before it runs the destructor,
// which then frees a pointer read from freed memory (the heap of the process is corrupted by
// every library thread that ends with a long note). The note is kept in a plain buffer instead;
// a longer text is cut at its limit.
constexpr size_t kReasonBytes = 1024;
thread_local char t_reason[kReasonBytes];
thread_local size_t t_reasonLength;

void Note(const char* text) {
    const size_t length = text != nullptr ? std::min(std::strlen(text), kReasonBytes) : 0;
    if (length > 0)
        std::memcpy(t_reason, text, length);
    t_reasonLength = length;
}

std::string Take() {
    std::string taken(t_reason, t_reasonLength);
    t_reasonLength = 0;
    return taken;
}
#else
thread_local std::string t_reason;

void Note(const char* text) {
    if (text == nullptr) {
        t_reason.clear();
        return;
    }
    t_reason.assign(text);
}

std::string Take() {
    std::string taken;
    taken.swap(t_reason);
    return taken;
}
#endif

} // namespace

void TYNNoteFailureReason(const char* text) {
    Note(text);
}

std::string TYNTakeFailureReason() {
    return Take();
}
