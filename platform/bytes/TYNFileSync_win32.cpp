// Durable commits over Win32 handles: FlushFileBuffers of a file's data and, where the file
// system allows a directory handle to be flushed, of the directory.
#ifdef _WIN32
#include "TYNFileCommit.h"
#include "TYNWin32.h"

#include <windows.h>

namespace {

// Flushes the file or directory at path opened with access; 0 or the Win32 error.
int FlushPath(const std::string& path, DWORD access, DWORD flags) {
    HANDLE handle = CreateFileW(TYNWin32PathFromUTF8(path).c_str(), access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    const int error = FlushFileBuffers(handle) ? 0 : static_cast<int>(GetLastError());
    CloseHandle(handle);
    return error;
}

} // namespace

int TYNSyncFileData(const std::string& path) {
    TYNNoteCommitStep(TYNCommitStep::FileData, path);
    return FlushPath(path, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
}

int TYNSyncDirectory(const std::string& path) {
    const std::string directory = path.empty() ? std::string(".") : path;
    TYNNoteCommitStep(TYNCommitStep::Directory, directory);
    // The rename itself was asked to be written through; a file system (or a caller without the
    // right) that refuses to flush a directory handle leaves nothing more to do.
    const int error = FlushPath(directory, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_BACKUP_SEMANTICS);
    return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER
               ? 0
               : error;
}
#endif
