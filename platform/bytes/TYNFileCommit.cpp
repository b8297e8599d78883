// The shared pieces of staged commits: temporary names and the directory batch.
#include "TYNFileCommit.h"
#include "TYNFileNative.h"

#include <algorithm>
#include <atomic>

namespace {

struct CommitStepHook {
    std::atomic<TYNCommitStepHook> hook{nullptr};
    std::atomic<void*> context{nullptr};
};

CommitStepHook& TheCommitStepHook() {
    static CommitStepHook hook;
    return hook;
}

// Per thread, so a commit joins only a batch opened on its own thread; null makes a durable commit
// sync its directory itself. The pointer is not owned: the batch must outlive its Scope.
thread_local TYNDirectorySync* currentBatch = nullptr;

// Whether byte is the first byte of a UTF-8 character (not a continuation byte).
bool startsCharacter(unsigned char byte) {
    constexpr unsigned char kContinuationMask = 0xC0;
    constexpr unsigned char kContinuation = 0x80;
    return (byte & kContinuationMask) != kContinuation;
}

} // namespace

std::string TYNTemporaryFileName(const std::string& name, const std::string& tag, size_t maxBytes) {
    static const std::string kSuffix = ".part";
    const size_t fixed = 2 + tag.size() + kSuffix.size(); // the two dots, the tag, ".part"
    size_t keep = name.size();
    if (fixed + keep > maxBytes) {
        // With a 3-byte tag, fixed is 10; a 3-byte name under maxBytes 12 keeps 2 bytes. If fixed
        // alone exceeds maxBytes, the name is dropped and the result is still too long.
        keep = maxBytes > fixed ? maxBytes - fixed : 0;
        // name[keep] is the first byte cut off; a continuation byte there means the cut would
        // split a character.
        while (keep > 0 && !startsCharacter(static_cast<unsigned char>(name[keep])))
            --keep;
    }
    return "." + name.substr(0, keep) + "." + tag + kSuffix;
}

void TYNSetCommitStepHook(TYNCommitStepHook hook, void* context) {
    CommitStepHook& slot = TheCommitStepHook();
    // Context goes first, so a thread that loads the new hook also finds its context.
    slot.context.store(context);
    slot.hook.store(hook);
}

void TYNNoteCommitStep(TYNCommitStep step, const std::string& path) {
    CommitStepHook& slot = TheCommitStepHook();
    if (TYNCommitStepHook hook = slot.hook.load())
        hook(step, path, slot.context.load());
}

void TYNDirectorySync::AddDirectoryOf(const std::string& path) {
    if (!durable_)
        return;
    std::string directory = tynfile::DirectoryOf(path);
    // Many files in one directory cost a single sync.
    if (std::find(directories_.begin(), directories_.end(), directory) == directories_.end())
        directories_.push_back(std::move(directory));
}

int TYNDirectorySync::SyncAll() {
    int first = 0;
    for (const std::string& directory : directories_) {
        const int error = TYNSyncDirectory(directory);
        // A failure does not stop the remaining syncs; the first error is returned.
        if (first == 0)
            first = error;
    }
    // Cleared even after an error, so a second call retries nothing.
    directories_.clear();
    return first;
}

TYNDirectorySync* TYNDirectorySync::Current() {
    return currentBatch;
}

TYNDirectorySync::Scope::Scope(TYNDirectorySync* batch) : previous_(currentBatch) {
    currentBatch = batch;
}

// Restoring the previous batch lets scopes nest, provided they end in reverse order.
TYNDirectorySync::Scope::~Scope() {
    currentBatch = previous_;
}
