// TYNPLXFSTk: staging slots and the file operations of the large-file transfers, each one
// traced step by step.
#include "TYNPLXFSTk.h"

#include "TYNPLXClientErrors.h"
#include "TYNSystem.h"

#include <cstdlib>
#include <mutex>

// Creates and removes the staging directories of a transfer and wraps the file operations done on
// them, with a trace for each step. GenerateUniqueFile draws random names into a slot and hands it
// to MakeDirs; DeleteDirAndContent later takes the same slot apart, files first and then the
// directories from the inside out. Links and moves clear an existing target and then wait in
// CheckExistence until the new path is visible. The state shared between calls is the seeding flag
// and the number below, both used under seedMutex, besides the C runtime's own rand() sequence.
unsigned char TYNPLXFSTk::isRandInit = 0;
// Added to the clock time and the process id, so that two processes seeding in the same second
// still get different sums.
int64_t TYNPLXFSTk::seedUniquifier = 8682522807148012LL;

namespace {

// Guards the one-time seeding: operations on several threads may draw their first names at
// once, and the flag is read and written by each of them.
std::mutex seedMutex;

// With the 200 ms pause below, a path that never shows up costs 100 x 200 ms, about 20 seconds,
// before the caller gets its failure.
constexpr int kExistenceWaits = 100;
constexpr unsigned int kExistenceWaitMs = 200;

// The C runtimes differ in the range of rand(); names keep the same lengths everywhere when the
// draw is cut to the 15 bits that every runtime gives.
constexpr int kDrawMask = 0x7FFF;
constexpr uint64_t kLow32Bits = 0xFFFFFFFFu; // the part of a 64-bit value the seed and names use

// The companion lies in the slot's own directory under the slot's file name with a prefix, so it
// needs no field of its own in the slot.
TYNUnicodeString companionPath(const PlxClientUniqueFile& slot) {
    TYNUnicodeString directory;
    slot.getFullPathClient(directory);
    return TYNJoinPath(directory, TYNUnicodeString(TYNPLXFSTk::kCompanionPrefix) + slot.fileName);
}

// Puts a file at target with place (an existing target is deleted first), then waits until
// target is seen. A failed place is traced with failure, which takes a zero and the platform's
// error code.
template <class Place>
long replaceAndCheck(const TYNUnicodeString& target, Place&& place, const char* failure) {
    if (TYNPathExists(target))
        TYNPLXFSTk::PLXDeleteFile(target);
    if (TYNSucceeded(place()))
        return TYNPLXFSTk::CheckExistence(target);
    const unsigned long error = TYNGetLastError();
    PLX_TRACE_WARNING(failure, 0, error);
    return E_FAIL;
}

} // namespace

void TYNPLXFSTk::_seedOnce() {
#if defined(_WIN32)
    // The Windows C runtime keeps rand()'s state per thread and starts every thread from the same
    // seed: there each thread seeds its own, or threads that draw at once make the same names.
    thread_local bool seededHere = false;
    if (seededHere)
        return;
    seededHere = true;
    std::lock_guard lock(seedMutex);
#else
    std::lock_guard lock(seedMutex);
    if (isRandInit != 0)
        return;
#endif
    seedUniquifier += 1;
    const int64_t seed = TYNTime::GetCurrentLocalTime().Gettime_t() + seedUniquifier + TYNGetPid();
    std::srand(static_cast<unsigned int>(static_cast<uint64_t>(seed) & kLow32Bits));
    isRandInit = 1;
}

// Gives 0 to 32767, which is at most four hex digits.
int TYNPLXFSTk::PLXRandomNum() {
    _seedOnce();
    return std::rand() & kDrawMask;
}

long TYNPLXFSTk::GenerateUniqueFile(const TYNUnicodeString& user, PlxClientUniqueFile& slot) {
    PLX_TRACE_INFO("TYNPLXFSTk::GenerateUniqueFile entering");
    const int r1 = PLXRandomNum();
    const int64_t now = TYNTime::GetCurrentLocalTime().Gettime_t();
    const TYNUnicodeString a = TYNUnicodeString::Format("%03x", static_cast<unsigned int>(r1));
    slot.subDir1 = a + TYNUnicodeString::Format(
                           "%x", static_cast<unsigned int>(static_cast<uint64_t>(now) & kLow32Bits));
    const int r2 = PLXRandomNum();
    const TYNUnicodeString b = TYNUnicodeString::Format("%03x", static_cast<unsigned int>(r2));
    slot.subDir2 = TYNUnicodeString::Format("%x", user.ComputeHashKey()) + b;
    slot.fileName = a.SubString(0, 3) + "." + b.SubString(0, 3);
    PLX_TRACE_INFO("TYNPLXFSTk::GenerateUniqueFile First subdir: %s", UTF8(slot.subDir1));
    PLX_TRACE_INFO("TYNPLXFSTk::GenerateUniqueFile Second subdir: %s", UTF8(slot.subDir2));
    PLX_TRACE_INFO("TYNPLXFSTk::GenerateUniqueFile FileName: %s", UTF8(slot.fileName));
    return MakeDirs(slot);
}

long TYNPLXFSTk::MakeDirs(const PlxClientUniqueFile& slot) {
    PLX_TRACE_INFO("TYNPLXFSTk::MakeDirs entering");
    TYNUnicodeString first;
    TYNUnicodeString second;
    slot.getSubDir1PathClient(first);
    slot.getFullPathClient(second);
    // The outer directory has to exist before the inner one can be made in it; the first failure
    // ends the loop.
    for (const TYNUnicodeString* path : {&first, &second}) {
        if (TYNMkdir(*path) != 0) {
            // Read before the trace call, which could itself change the last error.
            const int error = static_cast<int>(TYNGetLastError());
            PLX_TRACE_ERROR("TYNPLXFSTk::MakeDirs mkdir error for path: %s, errno: %d", UTF8(*path), error);
            return E_FAIL;
        }
    }
    PLX_TRACE_INFO("TYNPLXFSTk::MakeDirs exiting");
    return S_OK;
}

long TYNPLXFSTk::DeleteDirAndContent(const PlxClientUniqueFile& slot) {
    PLX_TRACE_INFO("TYNPLXFSTk::DeleteDirAndContent entering");
    TYNUnicodeString file;
    slot.getFullPathWithFileClient(file);
    const TYNUnicodeString companion = companionPath(slot);
    PLX_TRACE_INFO("TYNPLXFSTk::DeleteDirAndContent FileFullPathName: %s", UTF8(file));
    PLX_TRACE_INFO("TYNPLXFSTk::DeleteDirAndContent TSTFileFullPathName: %s", UTF8(companion));

    const long fileResult = PLXDeleteFile(file);
    const long companionResult = PLXDeleteFile(companion);
    long result = (TYNFailed(fileResult) || TYNFailed(companionResult)) ? E_FAIL : S_OK;

    TYNUnicodeString directory;
    slot.getFullPathClient(directory);
    if (TYNFailed(PLXDeleteDir(directory))) {
        PLX_TRACE_ERROR("TYNPLXFSTk::DeleteDirAndContent TYNDeleteDirectory failure: %s", UTF8(directory));
        result = E_FAIL;
    }
    slot.getSubDir1PathClient(directory);
    if (TYNFailed(PLXDeleteDir(directory))) {
        TYNPLXClientTracing::PLXprint("ERROR", "TYNPLXFSTk::DeleteDirAndContent Delete dir error: %s",
                                      UTF8(directory));
        result = E_FAIL;
    }
    PLX_TRACE_INFO("TYNPLXFSTk::DeleteDirAndContent exiting");
    return result;
}

long TYNPLXFSTk::PLXCreateLink(const TYNUnicodeString& source, const TYNUnicodeString& link) {
    PLX_TRACE_INFO("TYNPLXFSTk::PLXCreateLink entering");
    PLX_TRACE_INFO("TYNPLXFSTk::PLXCreateLink source  : %s", UTF8(source));
    PLX_TRACE_INFO("TYNPLXFSTk::PLXCreateLink hardlink: %s", UTF8(link));
    const long result = replaceAndCheck(
        link, [&] { return TYNCreateHardLink(link, source); },
        "TYNPLXFSTk::PLXCreateLink CreateHardLink failure: %d, GetLastError: %lu");
    PLX_TRACE_INFO("TYNPLXFSTk::PLXCreateLink exiting");
    return result;
}

long TYNPLXFSTk::PLXMoveFile(const TYNUnicodeString& source, const TYNUnicodeString& target) {
    PLX_TRACE_INFO("TYNPLXFSTk::PLXMoveFile entering");
    PLX_TRACE_INFO("TYNPLXFSTk::PLXMoveFile source  : %s", UTF8(source));
    PLX_TRACE_INFO("TYNPLXFSTk::PLXMoveFile target: %s", UTF8(target));
    const long result = replaceAndCheck(
        target, [&] { return TYNMoveFile(source, target); },
        "TYNPLXFSTk::PLXMoveFile MoveFileEx failure: %d, GetLastError: %lu");
    PLX_TRACE_INFO("TYNPLXFSTk::PLXMoveFile exiting");
    return result;
}

// Unlike the link and the move, this hands back the code of TYNFCopy unchanged and doesn't wait
// for the target to appear.
long TYNPLXFSTk::PLXCopyFile(const TYNUnicodeString& source, const TYNUnicodeString& target) {
    PLX_TRACE_INFO("TYNPLXFSTk::PLXCopyFile entering");
    PLX_TRACE_INFO("TYNPLXFSTk::PLXCopyFile source: %s", UTF8(source));
    PLX_TRACE_INFO("TYNPLXFSTk::PLXCopyFile target: %s", UTF8(target));
    const long result = TYNFCopy(source, target, 0);
    if (TYNSucceeded(result)) {
        PLX_TRACE_INFO("TYNPLXFSTk::PLXCopyFile TYNFCopy success");
    } else {
        PLX_TRACE_ERROR("TYNPLXFSTk::PLXCopyFile TYNFCopy failure");
    }
    PLX_TRACE_INFO("TYNPLXFSTk::PLXCopyFile exiting");
    return result;
}

long TYNPLXFSTk::PLXDeleteFile(const TYNUnicodeString& path) {
    PLX_TRACE_INFO("TYNPLXFSTk::PLXDeleteFile entering : %s", UTF8(path));
    long result = S_OK;
    if (TYNFailed(_TYNDeleteFile(path))) {
        PLX_TRACE_WARNING("TYNPLXFSTk::PLXDeleteFile TYNDeleteFile failure on file : %s", UTF8(path));
        result = E_FAIL;
    } else {
        PLX_TRACE_INFO("TYNPLXFSTk::PLXDeleteFile TYNDeleteFile success on file : %s", UTF8(path));
    }
    PLX_TRACE_INFO("TYNPLXFSTk::PLXDeleteFile exiting");
    return result;
}

long TYNPLXFSTk::PLXDeleteDir(const TYNUnicodeString& path) {
    PLX_TRACE_INFO("TYNPLXFSTk::PLXDeleteDir entering: %s", UTF8(path));
    long result = S_OK;
    // Success is zero here, whereas the file deletion above is tested with TYNFailed.
    if (TYNDeleteDirectory(path) != 0) {
        PLX_TRACE_WARNING("TYNPLXFSTk::PLXDeleteDir TYNDeleteDirectory failure on file : %s", UTF8(path));
        result = E_FAIL;
    } else {
        PLX_TRACE_INFO("TYNPLXFSTk::PLXDeleteDir TYNDeleteDirectory success on file : %s", UTF8(path));
    }
    PLX_TRACE_INFO("TYNPLXFSTk::PLXDeleteDir exiting");
    return result;
}

long TYNPLXFSTk::PLXChmod(const TYNUnicodeString& mode, const TYNUnicodeString& path) {
    PLX_TRACE_INFO("TYNPLXFSTk::PLXChmod entering");
    PLX_TRACE_INFO("TYNPLXFSTk::PLXChmod acces mode: %s - file: %s", UTF8(mode), UTF8(path));
    // Inheriting the directory's access is done in-process; there is no access-control tool
    // to run. The trace names the operation the way a command line would.
    const TYNUnicodeString command = "TYNInheritDirectoryAccess \"" + path + "\" " + mode;
    long result = E_FAIL;
    if (mode == TYNUnicodeString(kInheritDirectoryAccess))
        result = TYNInheritDirectoryAccess(path);
    if (TYNSucceeded(result)) {
        PLX_TRACE_INFO("TYNPLXFSTk::PLXChmod TYNStartProcess OK: %s", UTF8(command));
        result = S_OK;
    } else {
        TYNPLXClientTracing::PLXprint("ERROR", "TYNPLXFSTk::PLXChmod TYNStartProcess KO: %s", UTF8(command));
        result = E_FAIL;
    }
    PLX_TRACE_INFO("TYNPLXFSTk::PLXChmod exiting");
    return result;
}

long TYNPLXFSTk::CheckExistence(const TYNUnicodeString& path) {
    if (TYNPathExists(path))
        return S_OK;
    for (int wait = 0; wait < kExistenceWaits; ++wait) {
        TYNSleepMs(kExistenceWaitMs);
        if (TYNPathExists(path))
            return S_OK;
    }
    PLX_TRACE_ERROR("TYNPLXFSTk::PLXMoveFile GetFileAttributes failure: %s", UTF8(path));
    return E_FAIL;
}
