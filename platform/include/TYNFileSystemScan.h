// What the clean-up of files left by a killed process needs to know of the file system and of
// the processes of this machine.
#pragma once

#include "TYNUnicodeString.h"

#include <string>
#include <vector>

struct TYNDirectoryEntry {
    TYNUnicodeString name;
    bool isDirectory = false;
    bool isRegular = false;
};

// The entries of directory ("." and ".." left out); false when it cannot be read.
bool TYNListDirectory(const TYNUnicodeString& directory, std::vector<TYNDirectoryEntry>& entries);

// Where path leads when it is a symbolic link that resolves; path itself otherwise.
TYNUnicodeString TYNResolveLink(const TYNUnicodeString& path);

// False only when no process with this id exists on this machine.
bool TYNProcessExists(int pid);

// This machine's name, as the processes of other machines sharing a directory would not have it.
std::string TYNHostName();
