// The operating system's half of the file-backed byte store (private to platform/bytes): open,
// positioned reads and writes, size, locks, and the staging of a write-create open. The store
// itself (TYNFileILockBytes2.cpp) keeps the write-behind run, the locking of its state and the
// commit protocol once for every OS; TYNFileILockBytes2_posix.cpp and _win32.cpp implement this.
#pragma once

#include "TYNILockBytes2.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tynfile {

// A descriptor (POSIX) or a HANDLE (Windows), as an integer; kNoHandle when none.
using Handle = intptr_t;
constexpr Handle kNoHandle = -1;

enum class Access { Read, Write, ReadWrite };
enum class LockKind { Shared, Exclusive, Unlock };

// Opens the file at path (UTF-8) itself. Reading: denyWrite keeps other writers out (a share
// mode on Windows, an advisory lock on POSIX), and a file that someone writes refuses to open.
// Writing: create makes the file or empties it; without create an existing file is opened as it
// is. A directory is refused (E_INVALIDARG). *osError receives the system error of a failure.
long OpenInPlace(const std::string& path, Access access, bool denyWrite, bool create, Handle* handle,
                 int* osError);
// Writes length bytes at offset, looping over short writes; *done receives the count written,
// also on failure.
long WriteAt(Handle handle, const unsigned char* bytes, size_t length, uint64_t offset, size_t* done,
             int* osError);
// Reads up to length bytes at offset, stopping only at the end of the file; *done is the count.
long ReadAt(Handle handle, unsigned char* bytes, uint32_t length, uint64_t offset, uint32_t* done);
long SetSize(Handle handle, uint64_t size);
// Size and modification time of an open file, or of the file at path.
long StatHandle(Handle handle, TYNSTATSTG* stat);
long StatPath(const std::string& path, TYNSTATSTG* stat);
// A byte-range lock of this handle, or its release; a conflict answers TYN_STG_E_LOCKVIOLATION.
long Lock(Handle handle, LockKind kind, uint64_t offset, uint64_t length);
// Closes; false when the close reported a failure (a late write error).
bool Close(Handle handle);

// What tells a file that changed: its identity (device and file number), size, modification and
// change times. regular is true for a regular file.
struct FileState {
    uint64_t device = 0;
    uint64_t file = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool regular = false;

    bool operator==(const FileState& other) const {
        return device == other.device && file == other.file && size == other.size &&
               modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
};
long StateOfHandle(Handle handle, FileState* state);
long StateOfPath(const std::string& path, FileState* state);

// The temporary that a staged store writes in place of its target, beside it (so in the same
// file system), until Commit gives it the target's name or Discard (or the destructor) drops it.
class Staging {
public:
    Staging() = default;
    ~Staging() { Discard(); }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // Creates the temporary for path and answers its handle. *stages answers false (and nothing
    // is created) when path is not a regular file or a free name - a device, a pipe - which the
    // store then writes in place. A target that this process may not replace refuses the open.
    long Open(const std::string& path, Handle* handle, bool* stages, int* osError);
    // Whether handle is the temporary's own, which lives on after the store's Close (an unnamed or
    // delete-on-close file would otherwise be gone) until Commit or Discard closes it.
    bool Owns(Handle handle) const { return handle != kNoHandle && handle == kept_; }
    // Gives the content the target's name, replacing an existing target in one step. On failure
    // the temporary is dropped and the target keeps its content.
    long Commit(int* osError);
    // Forces the temporary's content to the disk (before Commit makes a commit durable).
    long SyncData(int* osError);
    // Where Commit puts the content: the target, a symbolic link's target resolved.
    const std::string& FinalPath() const { return finalPath_; }
    // Drops the temporary; nothing to drop is fine.
    void Discard();
    // Whether a temporary waits for Commit.
    bool Active() const;

private:
    std::string finalPath_;   // where Commit puts the content (a link's target resolved)
    std::string tempPath_;    // the named temporary, until committed or removed
    Handle kept_ = kNoHandle; // the temporary's handle that outlives Close (see Owns)
};

// "<directory>.<name>.<pid>-<random>.part" beside finalPath (separators as the OS has them; the
// name cut to fit one directory entry). Names need only differ, not be secret: the creation
// refuses an existing name. salt and attempt make the names of one store differ from each
// other's and from other stores'.
std::string TemporaryName(const std::string& finalPath, const void* salt, int attempt);
// Fresh temporary names tried before a staged open or commit gives up (each one taken already).
constexpr int kTemporaryNameAttempts = 100;

// The directory part of path with its closing separator, or empty for a bare name.
std::string DirectoryOf(const std::string& path);

} // namespace tynfile
