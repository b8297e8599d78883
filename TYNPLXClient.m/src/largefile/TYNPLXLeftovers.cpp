// TYNPLXLeftovers: the clean-up of slots and temporaries of large-file operations that died.
#include "TYNPLXLeftovers.h"

#include "TYNFileSystemScan.h"
#include "TYNILockBytes2.h"
#include "TYNPLXClientErrors.h"
#include "TYNSystem.h"

#include <string>
#include <vector>

namespace {

constexpr const char kOwnerPrefix[] = ".owner-";
constexpr size_t kSlotHexDigits = 3; // each half of a slot's file name ("abc.def")

bool allDigits(const std::string& text) {
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool allLowerHex(const std::string& text) {
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The process id of "<digits>-<tag>" (tag of digits and lower-case letters), or -1.
int pidOfTag(const std::string& tag) {
    const size_t dash = tag.find('-');
    if (dash == std::string::npos || dash + 1 >= tag.size())
        return -1;
    const std::string pid = tag.substr(0, dash);
    for (size_t i = dash + 1; i < tag.size(); ++i) {
        const char c = tag[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return -1;
    }
    constexpr size_t kMaxPidDigits = 9;
    return allDigits(pid) && pid.size() <= kMaxPidDigits ? std::stoi(pid) : -1;
}

// The process id of a temporary ".<name>.<pid>-<tag>.part", or -1 for any other name.
int pidOfTemporary(const std::string& name) {
    static const std::string kSuffix = ".part";
    if (name.size() < 2 + kSuffix.size() || name[0] != '.' ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return -1;
    const std::string stem = name.substr(0, name.size() - kSuffix.size());
    const size_t dot = stem.rfind('.');
    if (dot == 0 || dot == std::string::npos)
        return -1;
    return pidOfTag(stem.substr(dot + 1));
}

// "abc.def": the name of a slot's staged file.
bool isSlotFileName(const std::string& name) {
    return name.size() == 2 * kSlotHexDigits + 1 && name[kSlotHexDigits] == '.' &&
           allLowerHex(name.substr(0, kSlotHexDigits)) && allLowerHex(name.substr(kSlotHexDigits + 1));
}

std::string ownerMarkName() {
    return std::string(kOwnerPrefix) + TYNHostName() + "-" + std::to_string(TYNGetPid());
}

TYNUnicodeString slotDirectory(const PlxClientUniqueFile& slot) {
    TYNUnicodeString directory;
    slot.getFullPathClient(directory);
    return directory;
}

TYNUnicodeString unicode(const std::string& text) {
    TYNUnicodeString result;
    if (result.BuildFromUTF8(text.data(), text.size()) < 0)
        result = TYNUnicodeString(text.c_str());
    return result;
}

// Whether the entries of a slot's directory carry the mark of a process of this machine that no
// longer exists.
bool ownerIsGone(const std::vector<TYNDirectoryEntry>& entries) {
    const std::string ours = std::string(kOwnerPrefix) + TYNHostName() + "-";
    for (const TYNDirectoryEntry& entry : entries) {
        const std::string name = entry.name.ToUTF8();
        if (!entry.isRegular || name.compare(0, ours.size(), ours) != 0)
            continue;
        const std::string pid = name.substr(ours.size());
        constexpr size_t kMaxPidDigits = 9;
        if (allDigits(pid) && pid.size() <= kMaxPidDigits && !TYNProcessExists(std::stoi(pid)))
            return true;
    }
    return false;
}

// Removes the slot files, companions and marks of a dead slot's directory, then the directory.
void removeSlotDirectory(const TYNUnicodeString& directory, const std::vector<TYNDirectoryEntry>& entries) {
    const std::string companion = TYNPLXFSTk::kCompanionPrefix;
    for (const TYNDirectoryEntry& entry : entries) {
        const std::string name = entry.name.ToUTF8();
        const bool slotFile = isSlotFileName(name) || (name.compare(0, companion.size(), companion) == 0 &&
                                                       isSlotFileName(name.substr(companion.size())));
        if (entry.isRegular && (slotFile || name.compare(0, sizeof kOwnerPrefix - 1, kOwnerPrefix) == 0))
            _TYNDeleteFile(TYNJoinPath(directory, entry.name));
    }
    if (TYNDeleteDirectory(directory) == 0)
        PLX_TRACE_INFO("TYNPLXLeftovers removed the slot of a process that has gone: %s", UTF8(directory));
}

} // namespace

bool TYNPLXLeftovers::markSlot(const PlxClientUniqueFile& slot) {
    TYNILockBytes2Ref mark;
    const TYNUnicodeString path = TYNJoinPath(slotDirectory(slot), unicode(ownerMarkName()));
    if (TYNFailed(TYNCreateFileILockBytes2(path, mark.out(), 0)) ||
        TYNFailed(mark->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr)))
        return false;
    return TYNSucceeded(mark->Close(0));
}

void TYNPLXLeftovers::unmarkSlot(const PlxClientUniqueFile& slot) {
    _TYNDeleteFile(TYNJoinPath(slotDirectory(slot), unicode(ownerMarkName())));
}

void TYNPLXLeftovers::removeDeadSlots(const TYNUnicodeString& clientBase) {
    std::vector<TYNDirectoryEntry> firsts;
    if (clientBase.IsEmpty() || !TYNListDirectory(clientBase, firsts))
        return;
    for (const TYNDirectoryEntry& first : firsts) {
        if (!first.isDirectory)
            continue;
        const TYNUnicodeString firstPath = TYNJoinPath(clientBase, first.name);
        std::vector<TYNDirectoryEntry> seconds;
        if (!TYNListDirectory(firstPath, seconds))
            continue;
        bool removedOne = false;
        for (const TYNDirectoryEntry& second : seconds) {
            if (!second.isDirectory)
                continue;
            const TYNUnicodeString secondPath = TYNJoinPath(firstPath, second.name);
            std::vector<TYNDirectoryEntry> entries;
            if (TYNListDirectory(secondPath, entries) && ownerIsGone(entries)) {
                removeSlotDirectory(secondPath, entries);
                removedOne = true;
            }
        }
        if (removedOne)
            TYNDeleteDirectory(firstPath); // only when nothing else is left in it
    }
}

void TYNPLXLeftovers::removeDeadTemporaries(const TYNUnicodeString& directory) {
    std::vector<TYNDirectoryEntry> entries;
    if (!TYNListDirectory(directory, entries))
        return;
    for (const TYNDirectoryEntry& entry : entries) {
        if (!entry.isRegular)
            continue;
        const int pid = pidOfTemporary(entry.name.ToUTF8());
        if (pid <= 0 || pid == TYNGetPid() || TYNProcessExists(pid))
            continue;
        const TYNUnicodeString path = directory.IsEmpty() ? entry.name : TYNJoinPath(directory, entry.name);
        if (TYNSucceeded(_TYNDeleteFile(path)))
            PLX_TRACE_INFO("TYNPLXLeftovers removed the temporary of a process that has gone: %s",
                           UTF8(path));
    }
}
