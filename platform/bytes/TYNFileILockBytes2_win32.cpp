// The byte store's calls into Win32: handles opened with CreateFileW on UTF-16 paths (long ones
// under "\\?\"), positioned reads and writes through OVERLAPPED offsets, the deny-write mode as
// a share mode, LockFileEx, and staging through a hidden temporary ".<name>.<random>.part" beside
// the target that deletes itself unless committed: created new with DELETE access and its delete
// disposition set at once, so that a crash or a discard leaves nothing; Commit forces it to the
// disk, clears the disposition and the hidden attribute and renames it over the target through
// its own handle. A target that another program holds open (without sharing delete) cannot be
// replaced: the open or the commit fails with that reason, and the target keeps its content.
#include "TYNFileCommit.h"
#include "TYNFileNative.h"

#include "TYNWin32.h"

#include <windows.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace tynfile {

namespace {

// Largest piece handed to one ReadFile or WriteFile (they count in 32 bits).
constexpr DWORD kLargestPiece = 1u << 30;
// 100-ns intervals between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr uint64_t kEpochDifference = 116444736000000000ull;

HANDLE H(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

Handle FromHandle(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? kNoHandle : reinterpret_cast<Handle>(handle);
}

OVERLAPPED At(uint64_t offset) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

int64_t UnixSeconds(const FILETIME& time) {
    const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return (static_cast<int64_t>(ticks) - static_cast<int64_t>(kEpochDifference)) / 10000000;
}

// The one mapping of the byte store's open modes to Win32 share modes: a reader that denies
// writing lets others read (and rename or delete, as POSIX does), every other open shares all.
DWORD ShareModeFor(bool denyWrite) {
    return denyWrite ? FILE_SHARE_READ | FILE_SHARE_DELETE
                     : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}

long Failure(int* osError) {
    const DWORD error = GetLastError();
    if (osError)
        *osError = static_cast<int>(error);
    const long result = TYNResultFromWin32(error);
    return result < 0 ? result : E_FAIL;
}

bool SetDeleteDisposition(HANDLE handle, bool deleteOnClose) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleteOnClose ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

} // namespace

long OpenInPlace(const std::string& path, Access access, bool denyWrite, bool create, Handle* handle,
                 int* osError) {
    *handle = kNoHandle;
    const std::wstring wide = TYNWin32PathFromUTF8(path);
    if (wide.empty())
        return E_INVALIDARG;
    const DWORD disposition = create ? CREATE_ALWAYS : OPEN_EXISTING;
    const DWORD share = ShareModeFor(denyWrite);
    HANDLE opened = INVALID_HANDLE_VALUE;
    if (access != Access::Read) {
        // Read access too, so that a store being written can be read back; a file that may only
        // be written is still opened for writing.
        opened = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED &&
            access == Access::Write)
            opened = CreateFileW(wide.c_str(), GENERIC_WRITE, share, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    } else {
        // A directory opens only with backup semantics, so plain opens refuse it already.
        opened = CreateFileW(wide.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    }
    if (opened == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_ACCESS_DENIED) {
            const DWORD attributes = GetFileAttributesW(wide.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                return E_INVALIDARG;
            SetLastError(ERROR_ACCESS_DENIED);
        }
        return Failure(osError);
    }
    *handle = FromHandle(opened);
    return S_OK;
}

long WriteAt(Handle handle, const unsigned char* bytes, size_t length, uint64_t offset, size_t* done,
             int* osError) {
    size_t total = 0;
    long result = S_OK;
    while (total < length) {
        const size_t left = length - total;
        const DWORD piece = left > kLargestPiece ? kLargestPiece : static_cast<DWORD>(left);
        OVERLAPPED overlapped = At(offset + total);
        DWORD written = 0;
        if (!WriteFile(H(handle), bytes + total, piece, &written, &overlapped)) {
            const DWORD error = GetLastError();
            if (osError)
                *osError = static_cast<int>(error);
            result = TYNResultFromWin32(error) == TYN_STG_E_MEDIUMFULL ? TYN_STG_E_MEDIUMFULL
                                                                       : TYN_STG_E_WRITEFAULT;
            break;
        }
        if (written == 0) {
            result = TYN_STG_E_WRITEFAULT;
            break;
        }
        total += written;
    }
    *done = total;
    return result;
}

long ReadAt(Handle handle, unsigned char* bytes, uint32_t length, uint64_t offset, uint32_t* done) {
    uint32_t total = 0;
    while (total < length) {
        const uint64_t at = offset + total;
        if (at > static_cast<uint64_t>(INT64_MAX))
            break;
        const uint32_t left = length - total;
        OVERLAPPED overlapped = At(at);
        DWORD read = 0;
        if (!ReadFile(H(handle), bytes + total, left > kLargestPiece ? kLargestPiece : left, &read,
                      &overlapped)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            *done = total;
            return TYN_STG_E_READFAULT;
        }
        if (read == 0)
            break; // end of file
        total += read;
    }
    *done = total;
    return S_OK;
}

long SetSize(Handle handle, uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(H(handle), FileEndOfFileInfo, &end, sizeof end))
        return Failure(nullptr);
    return S_OK;
}

long StatHandle(Handle handle, TYNSTATSTG* stat) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(H(handle), &info))
        return Failure(nullptr);
    stat->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stat->modified = UnixSeconds(info.ftLastWriteTime);
    return S_OK;
}

namespace {

int64_t Ticks(const LARGE_INTEGER& time) {
    return static_cast<int64_t>(time.QuadPart);
}

long StateOfOpenFile(HANDLE handle, FileState* state) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(handle, &info) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return Failure(nullptr);
    state->device = info.dwVolumeSerialNumber;
    state->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    state->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // FILETIME ticks are 100 ns.
    state->modifiedNs = Ticks(basic.LastWriteTime) * 100;
    state->changedNs = Ticks(basic.ChangeTime) * 100;
    state->regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    return S_OK;
}

} // namespace

long StateOfHandle(Handle handle, FileState* state) {
    return StateOfOpenFile(H(handle), state);
}

long StateOfPath(const std::string& path, FileState* state) {
    // No access asked: only the file's attributes are read, whoever else holds it open.
    HANDLE handle = CreateFileW(TYNWin32PathFromUTF8(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return Failure(nullptr);
    const long result = StateOfOpenFile(handle, state);
    CloseHandle(handle);
    return result;
}

long StatPath(const std::string& path, TYNSTATSTG* stat) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(TYNWin32PathFromUTF8(path).c_str(), GetFileExInfoStandard, &data))
        return Failure(nullptr);
    stat->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stat->modified = UnixSeconds(data.ftLastWriteTime);
    return S_OK;
}

long Lock(Handle handle, LockKind kind, uint64_t offset, uint64_t length) {
    // Length 0 or a range past the largest offset means "to the end", as on POSIX.
    if (length == 0 || length > static_cast<uint64_t>(INT64_MAX) - offset)
        length = static_cast<uint64_t>(INT64_MAX) - offset;
    OVERLAPPED overlapped = At(offset);
    const DWORD low = static_cast<DWORD>(length & 0xFFFFFFFFu);
    const DWORD high = static_cast<DWORD>(length >> 32);
    BOOL done;
    if (kind == LockKind::Unlock) {
        done = UnlockFileEx(H(handle), 0, low, high, &overlapped);
    } else {
        const DWORD flags =
            LOCKFILE_FAIL_IMMEDIATELY | (kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
        done = LockFileEx(H(handle), flags, 0, low, high, &overlapped);
    }
    if (done)
        return S_OK;
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        return TYN_STG_E_LOCKVIOLATION;
    return TYNResultFromWin32(error) < 0 ? TYNResultFromWin32(error) : E_FAIL;
}

bool Close(Handle handle) {
    return CloseHandle(H(handle)) != 0;
}

// ---- staging ------------------------------------------------------------------------------

long Staging::Open(const std::string& path, Handle* handle, bool* stages, int* osError) {
    Discard();
    *handle = kNoHandle;
    const std::wstring target = TYNWin32PathFromUTF8(path);
    if (target.empty()) {
        *stages = false;
        return S_OK;
    }
    // What the name is: nothing yet, a file on a disk, or something else (a directory, a device
    // such as NUL, a pipe), which is opened in place (and refused there as a directory is).
    bool exists = false;
    bool readOnly = false;
    HANDLE look = CreateFileW(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (look != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info{};
        const bool onDisk = GetFileType(look) == FILE_TYPE_DISK && GetFileInformationByHandle(look, &info) &&
                            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        CloseHandle(look);
        if (!onDisk) {
            *stages = false;
            return S_OK;
        }
        exists = true;
        readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    }
    *stages = true;
    if (exists) {
        if (readOnly) {
            *osError = ERROR_ACCESS_DENIED;
            return TYN_STG_E_ACCESSDENIED;
        }
        // A target that someone holds open without sharing delete cannot be replaced: say so now,
        // before anything is written.
        HANDLE probe =
            CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE)
            return Failure(osError);
        CloseHandle(probe);
    }
    finalPath_ = path;
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        std::string temp = TemporaryName(finalPath_, this, attempt);
        const std::wstring wide = TYNWin32PathFromUTF8(temp);
        HANDLE created = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (created == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
            continue;
        if (created == INVALID_HANDLE_VALUE)
            return Failure(osError);
        if (!SetDeleteDisposition(created, true)) {
            const long result = Failure(osError);
            CloseHandle(created);
            DeleteFileW(wide.c_str());
            return result;
        }
        tempPath_ = std::move(temp);
        kept_ = FromHandle(created);
        *handle = kept_;
        return S_OK;
    }
    *osError = ERROR_FILE_EXISTS;
    return E_FAIL;
}

long Staging::SyncData(int* osError) {
    if (kept_ == kNoHandle)
        return S_OK;
    TYNNoteCommitStep(TYNCommitStep::FileData, finalPath_);
    if (!FlushFileBuffers(H(kept_)))
        return Failure(osError);
    return S_OK;
}

long Staging::Commit(int* osError) {
    if (kept_ == kNoHandle)
        return E_FAIL;
    HANDLE handle = H(kept_);
    long result = S_OK;
    // Shown as an ordinary file from now on; a time of 0 leaves that time as it is.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (result == S_OK && !SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic))
        result = Failure(osError);
    if (result == S_OK && !SetDeleteDisposition(handle, false))
        result = Failure(osError);
    if (result == S_OK) {
        // FILE_RENAME_INFO ends in the new name, without its terminating zero.
        const std::wstring to = TYNWin32PathFromUTF8(finalPath_);
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        rename->ReplaceIfExists = TRUE;
        rename->RootDirectory = nullptr;
        rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
        std::memcpy(rename->FileName, to.data(), to.size() * sizeof(wchar_t));
        if (!SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())))
            result = Failure(osError);
    }
    if (result < 0) {
        Discard(); // deletes itself again on close
        return result;
    }
    CloseHandle(handle);
    kept_ = kNoHandle;
    tempPath_.clear();
    return S_OK;
}

void Staging::Discard() {
    if (kept_ != kNoHandle) {
        HANDLE handle = H(kept_);
        kept_ = kNoHandle;
        // Set again in case a failed commit had cleared it; closing the last handle deletes the file.
        const bool deletes = SetDeleteDisposition(handle, true);
        CloseHandle(handle);
        if (!deletes && !tempPath_.empty())
            DeleteFileW(TYNWin32PathFromUTF8(tempPath_).c_str());
    }
    tempPath_.clear();
}

bool Staging::Active() const {
    return kept_ != kNoHandle;
}

} // namespace tynfile
