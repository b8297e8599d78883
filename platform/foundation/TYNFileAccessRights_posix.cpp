// Access rights of staged files: a file placed in a shared directory takes the read access the
// directory grants, so that whoever may read the directory's entries may read the file — and
// nobody else, since a hard-linked file is also the caller's own file at its first place.
#include "TYNSystem.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// The directory part of a native path: "." for a bare name, "/" for a name at the root.
std::string parentDirectory(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Whether others may reach the entries of directory: it and every directory above it grant
// them search. A relative path is looked at up to its first component.
bool othersReach(std::string directory) {
    for (;;) {
        struct stat st {};
        if (::stat(directory.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
        if (directory == "/" || directory == ".")
            return true;
        const std::string parent = parentDirectory(directory);
        if (parent == directory)
            return true;
        directory = parent;
    }
}

} // namespace

long TYNInheritDirectoryAccess(const TYNUnicodeString& path) {
    const std::string file = path.ToUTF8();
    if (file.empty()) {
        errno = ENOENT;
        return E_FAIL;
    }
    const std::string directoryPath = parentDirectory(file);
    struct stat directory {};
    if (::stat(directoryPath.c_str(), &directory) != 0)
        return E_FAIL;
    struct stat current {};
    if (::stat(file.c_str(), &current) != 0)
        return E_FAIL;
    if (!S_ISREG(current.st_mode)) {
        errno = EISDIR;
        return E_FAIL;
    }
    // Only the owner (or a privileged caller) may give a file another group, and only one it
    // belongs to; elsewhere the file keeps its group and gains no group access from here.
    gid_t group = current.st_gid;
    if (group != directory.st_gid) {
        if (::chown(file.c_str(), static_cast<uid_t>(-1), directory.st_gid) == 0) {
            group = directory.st_gid;
        } else if (errno != EPERM && errno != EACCES) {
            return E_FAIL;
        }
    }
    mode_t readBits = directory.st_mode & S_IRUSR;
    if (group == directory.st_gid)
        readBits |= directory.st_mode & S_IRGRP;
    if ((directory.st_mode & S_IROTH) != 0 && othersReach(directoryPath))
        readBits |= S_IROTH;
    const mode_t before = current.st_mode & 07777;
    const mode_t wanted = before | readBits;
    if (wanted == before)
        return S_OK;
    return ::chmod(file.c_str(), wanted) == 0 ? S_OK : E_FAIL;
}
