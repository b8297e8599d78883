// The records of a large-file transfer: a file with its format and logical name, and the pair
// of staging directories as the client and the server reach them.
#include "TYNPLXLFFileInfo.h"

#include "TYNPLXClientErrors.h"
#include "TYNSystem.h"

TYNPLXLFFileInfo::TYNPLXLFFileInfo(const TYNUnicodeString& fileName_, const TYNUnicodeString& format_,
                                   const TYNUnicodeString& logicalName_)
    : fileName(fileName_), format(format_), logicalName(logicalName_) {
    if (logicalName.IsEmpty())
        SetLogicalNameFromFileName();
}

TYNPLXLFFileInfo::TYNPLXLFFileInfo(const TYNUnicodeString& fileName_, const TYNUnicodeString& format_)
    : fileName(fileName_), format(format_) {
    SetLogicalNameFromFileName();
}

void TYNPLXLFFileInfo::SetLogicalNameFromFileName() {
    // The name may come from the application server with backslashes, or be native.
    const long separator = TYNLastNameSeparator(fileName);
    if (separator < 0) {
        logicalName = fileName;
        return;
    }
    logicalName = fileName.SubString(separator + 1);
    if (logicalName.IsEmpty()) {
        PLX_TRACE_ERROR("TYNPLXLFFileInfo::TYNPLXLFFileInfo: Empty file name in path %s", UTF8(fileName));
    }
}

TYNPLXLFStagingInfo::TYNPLXLFStagingInfo(const TYNUnicodeString& clientPath,
                                         const TYNUnicodeString& serverPath)
    : clientStagingPath(clientPath), serverStagingPath(serverPath.IsEmpty() ? clientPath : serverPath) {}
