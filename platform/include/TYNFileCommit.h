// Pieces that every commit of a staged file shares: temporary names that fit one directory
// entry, and the steps that make a commit durable (the file's data, the rename, the directory).
#pragma once

#include "TYNUnicodeString.h"

#include <cstddef>
#include <string>
#include <vector>

// Longest name of one directory entry, in bytes, on the file systems the library writes to.
constexpr size_t TYN_NAME_MAX_BYTES = 255;

// ".<name>.<tag>.part", with name cut (at a UTF-8 character boundary) so that the whole takes at
// most maxBytes; tag is kept whole. name is a bare file name in UTF-8.
std::string TYNTemporaryFileName(const std::string& name, const std::string& tag,
                                 size_t maxBytes = TYN_NAME_MAX_BYTES);

// The steps of a durable commit, in the order in which a commit takes them.
enum class TYNCommitStep {
    FileData,  // the staged file's data forced to the disk
    Rename,    // the staged file took the target's name
    Directory, // the directory that holds the new name forced to the disk
};

// Told of every commit step as it is taken, on the thread that takes it; for tests that show
// the order. Process-wide; null switches it off.
using TYNCommitStepHook = void (*)(TYNCommitStep step, const std::string& path, void* context);
void TYNSetCommitStepHook(TYNCommitStepHook hook, void* context);
void TYNNoteCommitStep(TYNCommitStep step, const std::string& path);

// Forces the data of the file at path (UTF-8) to the disk; 0 or the errno of the failure.
int TYNSyncFileData(const std::string& path);
#ifndef _WIN32
// Forces the data of the open file fd to the disk (path only names it to the hook); 0 or errno.
int TYNSyncDescriptorData(int fd, const std::string& path);
#endif
// Forces the directory at path (UTF-8, empty: the current one) to the disk; 0 or errno.
int TYNSyncDirectory(const std::string& path);

// The directories into which one operation (a check-out) renamed files, each synced once at the
// end. Not durable: nothing is collected or synced. While a TYNDirectorySync::Scope is alive on a
// thread, staged stores committed on that thread add their directory here instead of syncing
// it at once, and take Durable() for whether to sync their data.
class TYNDirectorySync {
public:
    explicit TYNDirectorySync(bool durable) : durable_(durable) {}
    TYNDirectorySync(const TYNDirectorySync&) = delete;
    TYNDirectorySync& operator=(const TYNDirectorySync&) = delete;
    ~TYNDirectorySync() { SyncAll(); }

    bool Durable() const { return durable_; }
    // Notes the directory part of path (UTF-8; everything up to the last separator).
    void AddDirectoryOf(const std::string& path);
    // Syncs every directory noted since the last call; 0 or the errno of the first failure.
    int SyncAll();

    // The batch of the current thread, or null.
    static TYNDirectorySync* Current();

    class Scope {
    public:
        explicit Scope(TYNDirectorySync* batch);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        TYNDirectorySync* previous_;
    };

private:
    const bool durable_;
    std::vector<std::string> directories_;
};
