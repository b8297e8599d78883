// C entry points: check-in and check-out of files given by path, for programs that build no
// stream sources of their own.
#include "RzSysPLXClient.h"

#include "TYNFileInputStreamSource.h"
#include "TYNFileOutputStreamSource.h"
#include "TYNPLXClient.h"
#include "TYNPLXClientHeaderLines.h"

#include <atomic>
#include <cstring>

namespace {

// Whether files being uploaded are locked against writing. Callers may configure it on one
// thread while another starts an upload, hence an atomic byte rather than a plain one.
std::atomic<unsigned char> lockFilesForWrite{1};

// The session cookie of the entry points: their messages are in the error book under it.
constexpr const char* kPlaceholderCookie = "XXX=xxx";

// fileCount > 0: a count of zero or less is refused before any request (a negative one used to
// send nothing and answer success).
TYNListValTYNUnicodeString copyFiles(const TYNUnicodeString* files, int fileCount) {
    TYNListValTYNUnicodeString list;
    for (int k = 0; k < fileCount; ++k)
        list.Append(files[k]);
    return list;
}

} // namespace

extern "C" {

long RzSysPLXClient(const TYNUnicodeString* url, const TYNUnicodeString* jobTicket,
                    const TYNUnicodeString* reserved, const TYNUnicodeString* files, int fileCount,
                    TYNUnicodeString* reply, TYNIPLXClientMonitor* monitor) {
    if (fileCount <= 0)
        return E_INVALIDARG;
    if (files == nullptr)
        return E_FAIL;
    if (url == nullptr || jobTicket == nullptr || reserved == nullptr || reply == nullptr)
        return E_INVALIDARG;
    const TYNListValTYNUnicodeString paths = copyFiles(files, fileCount);
    TYNFileInputStreamSource source(paths, lockFilesForWrite.load());
    TYNListValTYNUnicodeString names;
    TYNListValTYNUnicodeString values;
    return TYNPLXClient::Checkin(*jobTicket, *url, kPlaceholderCookie, names, values, &source, *reserved,
                                 *reply, monitor, nullptr, TYNPLXClient::StreamHandlerPlain);
}

void RzSysPLXClientConfigure(unsigned char lockFiles, unsigned char* previous) {
    const unsigned char before = lockFilesForWrite.exchange(lockFiles);
    if (previous != nullptr)
        *previous = before;
}

long RzSysPLXClientDownload(const TYNUnicodeString* url, const TYNUnicodeString* jobTicket,
                            const TYNUnicodeString* reserved, const TYNUnicodeString* files, int fileCount,
                            TYNUnicodeString* reply, TYNIPLXClientMonitor* monitor, const char* directory) {
    if (fileCount <= 0)
        return E_INVALIDARG;
    if (files == nullptr)
        return E_FAIL;
    if (url == nullptr || jobTicket == nullptr || reserved == nullptr || reply == nullptr)
        return E_INVALIDARG;
    TYNListValTYNUnicodeString targets = copyFiles(files, fileCount);
    TYNUnicodeString directoryText;
    if (directory != nullptr)
        directoryText = TYNUnicodeString(std::string_view(directory, std::strlen(directory)));
    TYNFileOutputStreamSource sink(targets, directoryText, nullptr);
    TYNListValTYNUnicodeString names;
    TYNListValTYNUnicodeString values;
    names.Append(TYNUnicodeString(kPLXFieldPrefix) + "nohtml");
    values.Append("true");
    return TYNPLXClient::Checkout(*jobTicket, *url, kPlaceholderCookie, names, values, &sink, *reserved,
                                  *reply, TYNPLXClient::StreamHandlerRaw, monitor, nullptr);
}

} // extern "C"
