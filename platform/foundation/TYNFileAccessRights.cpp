// Access rights of staged files: a file placed in a shared directory takes the access the
// directory grants, so that whoever may read the directory may read the file.
#include "TYNSystem.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// The directory part of a native path: "." for a bare name, "/" for a name at the root.
std::string parentDirectory(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

long TYNInheritDirectoryAccess(const TYNUnicodeString& path) {
    const std::string file = path.ToUTF8();
    if (file.empty()) {
        errno = ENOENT;
        return E_FAIL;
    }
    struct stat directory {};
    if (::stat(parentDirectory(file).c_str(), &directory) != 0) return E_FAIL;
    struct stat current {};
    if (::stat(file.c_str(), &current) != 0) return E_FAIL;
    if (!S_ISREG(current.st_mode)) {
        errno = EISDIR;
        return E_FAIL;
    }
    // Only the owner (or a privileged caller) may give a file another group, and only one it
    // belongs to; elsewhere the file keeps its group and the read bits alone are added.
    if (current.st_gid != directory.st_gid && ::chown(file.c_str(), static_cast<uid_t>(-1), directory.st_gid) != 0) {
        if (errno != EPERM && errno != EACCES) return E_FAIL;
    }
    const mode_t readBits = directory.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    const mode_t wanted = (current.st_mode & 07777) | readBits;
    if (wanted == (current.st_mode & 07777)) return S_OK;
    return ::chmod(file.c_str(), wanted) == 0 ? S_OK : E_FAIL;
}
