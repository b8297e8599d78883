// Directory listing, link resolution and process existence over POSIX calls.
#ifndef _WIN32
#include "TYNFileSystemScan.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Paths go to the system as UTF-8 through native, and names come back through fromNative, for the
// listing and the link resolver alike. Failures show only in the result: false for a directory
// that cannot be opened, the unchanged path for a link that cannot be resolved, true for a process
// whose state is in doubt, an empty host name.
std::string native(const TYNUnicodeString& path) {
    return path.ToUTF8();
}

TYNUnicodeString fromNative(const std::string& text) {
    TYNUnicodeString result;
    // A POSIX file name may hold bytes that are not UTF-8; a name refused here still yields a
    // result through the plain constructor.
    if (result.BuildFromUTF8(text.data(), text.size()) < 0)
        result = TYNUnicodeString(text.c_str());
    return result;
}

} // namespace

bool TYNListDirectory(const TYNUnicodeString& directory, std::vector<TYNDirectoryEntry>& entries) {
    entries.clear();
    const std::string path = directory.IsEmpty() ? std::string(".") : native(directory);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // The kind from the entry itself where the file system gives it, else from the inode.
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            // Not following links agrees with d_type, so a link is listed as neither directory nor
            // regular file either way. An entry that vanished since readdir is skipped.
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        entries.push_back({fromNative(name), type == DT_DIR, type == DT_REG});
    }
    ::closedir(dir);
    return true;
}

TYNUnicodeString TYNResolveLink(const TYNUnicodeString& path) {
    const std::string text = native(path);
    struct stat st {};
    if (::lstat(text.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char* resolved = ::realpath(text.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    const TYNUnicodeString result = fromNative(resolved);
    std::free(resolved);
    return result;
}

bool TYNProcessExists(int pid) {
    if (pid <= 0)
        return true; // not a process id this clean-up may judge
    // Signal 0 delivers nothing and only checks the target. EPERM still proves that the process
    // exists.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::string TYNHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}
#endif
