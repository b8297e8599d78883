/// @file
/// C entry points: check files in or out given only their paths. The strings are the platform's
/// string objects, passed by pointer; the file arrays are contiguous arrays of them.
///
/// url, jobTicket, reserved and reply must not be null (E_INVALIDARG, nothing recorded); monitor
/// may be null. The calls run on the caller's thread, keep no pointer past their return, and file
/// their messages in the error book under the key "XXX=xxx" (TYNPLXClientErrors).
#pragma once

#include "TYNPLXStreams.h"
#include "TYNUnicodeString.h"

extern "C" {

/// Uploads the files at the fileCount paths of files (plain multipart, cookie "XXX=xxx").
/// E_INVALIDARG at once, without a message, when fileCount is 0 or negative; E_FAIL when files is
/// null.
TYN_EXPORT long RzSysPLXClient(const TYNUnicodeString* url, const TYNUnicodeString* jobTicket,
                               const TYNUnicodeString* reserved, const TYNUnicodeString* files, int fileCount,
                               TYNUnicodeString* reply, TYNIPLXClientMonitor* monitor);

/// Sets whether files being uploaded are locked against writing (initially 1); previous, when
/// not null, receives the value before the change.
TYN_EXPORT void RzSysPLXClientConfigure(unsigned char lockFilesForWrite, unsigned char* previous);

/// Downloads into the fileCount target paths of files (the server's file names are matched to
/// their last components, "__plx__nohtml" = "true" is sent). directory (UTF-8, may be null) is
/// the sink's directory for the files of a zipped answer. E_INVALIDARG at once, without a
/// message, when fileCount is 0 or negative; E_FAIL when files is null.
TYN_EXPORT long RzSysPLXClientDownload(const TYNUnicodeString* url, const TYNUnicodeString* jobTicket,
                                       const TYNUnicodeString* reserved, const TYNUnicodeString* files,
                                       int fileCount, TYNUnicodeString* reply, TYNIPLXClientMonitor* monitor,
                                       const char* directory);
}
