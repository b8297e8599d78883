/// @file
/// The file-system toolkit of the large-file transfers: unique staging slots and the file work
/// around them (hard links, copies, moves, access rights, deletions, the wait for a file).
#pragma once

#include "TYNUnicodeString.h"

#include <cstdint>

/// One staging slot: two fresh sub-directories under the staging directory and a short file
/// name. Client paths are joined with the native separator, server paths with "/".
class TYN_EXPORT PlxClientUniqueFile {
public:
    PlxClientUniqueFile(const TYNUnicodeString& clientBase, const TYNUnicodeString& serverBase);
    PlxClientUniqueFile(const PlxClientUniqueFile&) = default;
    PlxClientUniqueFile& operator=(const PlxClientUniqueFile&) = default;
    ~PlxClientUniqueFile() = default;

    /// clientBase, subDir1
    void getSubDir1PathClient(TYNUnicodeString& path) const;
    /// clientBase, subDir1, subDir2
    void getFullPathClient(TYNUnicodeString& path) const;
    /// clientBase, subDir1, subDir2, fileName
    void getFullPathWithFileClient(TYNUnicodeString& path) const;
    /// serverBase/subDir1/subDir2
    void getFullPathServer(TYNUnicodeString& path) const;

    TYNUnicodeString fileName;
    TYNUnicodeString clientBase;
    TYNUnicodeString serverBase;
    TYNUnicodeString subDir1;
    TYNUnicodeString subDir2;
};

/// Every operation answers 0 on success, E_FAIL or the platform's code on failure, and traces
/// its steps on the library's trace channel.
class TYN_EXPORT TYNPLXFSTk {
public:
    /// The prefix of the companion file the server may leave beside a staged file.
    static constexpr const char* kCompanionPrefix = "TST";
    /// The one mode PLXChmod accepts: the file takes the access its directory grants.
    static constexpr const char* kInheritDirectoryAccess = "/inheritance:e";

    /// Names a new slot for user and creates its two directories.
    static long GenerateUniqueFile(const TYNUnicodeString& user, PlxClientUniqueFile& slot);
    /// Creates the slot's two directories; an existing one is a failure.
    static long MakeDirs(const PlxClientUniqueFile& slot);
    /// Deletes the staged file, its companion and both directories; every step is tried.
    static long DeleteDirAndContent(const PlxClientUniqueFile& slot);
    /// A random draw in 0..32767, the generator seeded once per process.
    static int PLXRandomNum();
    /// Hard link link -> source (an existing link is replaced), then waits until link is seen.
    static long PLXCreateLink(const TYNUnicodeString& source, const TYNUnicodeString& link);
    static long PLXCopyFile(const TYNUnicodeString& source, const TYNUnicodeString& target);
    /// Renames on the same file system only (an existing target is deleted first).
    static long PLXMoveFile(const TYNUnicodeString& source, const TYNUnicodeString& target);
    static long PLXDeleteFile(const TYNUnicodeString& path);
    static long PLXDeleteDir(const TYNUnicodeString& path);
    /// mode "/inheritance:e": the file at path takes the access its directory grants (its group
    /// and read bits); any other mode is refused.
    static long PLXChmod(const TYNUnicodeString& mode, const TYNUnicodeString& path);
    /// Waits up to 20 seconds (100 waits of 200 ms) for path to exist.
    static long CheckExistence(const TYNUnicodeString& path);

private:
    static void _seedOnce();
    static unsigned char isRandInit;
    static int64_t seedUniquifier;
};
