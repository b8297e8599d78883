// The per-thread note of why the last operation failed (see TYNSystem.h).

#include "TYNSystem.h"

#include <string>

namespace {

thread_local std::string t_reason;

} // namespace

void TYNNoteFailureReason(const char* text) {
    if (text == nullptr) {
        t_reason.clear();
        return;
    }
    t_reason.assign(text);
}

std::string TYNTakeFailureReason() {
    std::string taken;
    taken.swap(t_reason);
    return taken;
}
