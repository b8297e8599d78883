/// @file
/// Large-file check-in and check-out through a staging directory that client and file server
/// both reach: only a ticket naming the staged files goes over HTTP. Any failure, or a refusal
/// by the server, falls back to the ordinary transfer of the same files.
#pragma once

#include "TYNCollections.h"
#include "TYNPLXClient.h"
#include "TYNPLXLFFileInfo.h"
#include "TYNPLXStreams.h"

/// Both operations run on the caller's thread, file their messages under the cookie like
/// TYNPLXClient, keep no pointer past their return and leave no slot behind in the staging
/// directory. records stay the caller's: the call points their staging field at its slots and
/// clears it again before it returns; a null record is skipped.
class TYN_EXPORT TYNPLXClientLargeFile {
public:
    ///@{
    /// Stages every record's file (sourceDirectory joined with its file name) by hard link, or
    /// by copy where linking is impossible, and sends the "checkinLF" ticket. reply receives the
    /// server's answer, or the receipt of the fallback check-in.
    static long CheckinLargeFile(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                 const TYNUnicodeString& cookie, const TYNHashDico& params,
                                 const TYNUnicodeString& sourceDirectory,
                                 const TYNListPtrTYNPLXLFFileInfo& records,
                                 const TYNPLXLFStagingInfo& staging, const TYNUnicodeString& kwmUrl,
                                 const TYNUnicodeString& user, const TYNUnicodeString& userName,
                                 const TYNUnicodeString& password, const unsigned char& linkFlag,
                                 TYNUnicodeString& reply);
    static long CheckinLargeFile(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                 const TYNUnicodeString& cookie, const TYNHashDico& params,
                                 const TYNUnicodeString& sourceDirectory,
                                 const TYNListPtrTYNPLXLFFileInfo& records,
                                 const TYNPLXLFStagingInfo& staging, const TYNUnicodeString& kwmUrl,
                                 const TYNUnicodeString& user, const unsigned char& linkFlag,
                                 TYNUnicodeString& reply);
    static long CheckinLargeFile(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                 const TYNUnicodeString& cookie, const TYNHashDico& params,
                                 const TYNUnicodeString& sourceDirectory,
                                 const TYNListPtrTYNPLXLFFileInfo& records,
                                 const TYNPLXLFStagingInfo& staging, const TYNUnicodeString& kwmUrl,
                                 const TYNUnicodeString& user, TYNUnicodeString& reply);
    ///@}

    ///@{
    /// Reserves a slot per record, sends the "checkoutLF" ticket, checks that the answer names
    /// every position and links (or moves) each staged file to targetDirectory joined with the
    /// record's file name. reply is not written. sink (may be null), zipDirectory and handler
    /// serve only the fallback check-out.
    static long CheckoutLargeFile(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                  const TYNUnicodeString& cookie, const TYNHashDico& params,
                                  const TYNUnicodeString& targetDirectory,
                                  const TYNListPtrTYNPLXLFFileInfo& records,
                                  const TYNPLXLFStagingInfo& staging, const TYNUnicodeString& kwmUrl,
                                  const TYNUnicodeString& user, const TYNUnicodeString& userName,
                                  const TYNUnicodeString& password, const unsigned char& linkFlag,
                                  TYNUnicodeString& reply, const TYNUnicodeString& zipDirectory,
                                  TYNPLXClient::StreamHandler handler, TYNOutputStreamSource* sink);
    static long CheckoutLargeFile(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                  const TYNUnicodeString& cookie, const TYNHashDico& params,
                                  const TYNUnicodeString& targetDirectory,
                                  const TYNListPtrTYNPLXLFFileInfo& records,
                                  const TYNPLXLFStagingInfo& staging, const TYNUnicodeString& kwmUrl,
                                  const TYNUnicodeString& user, const unsigned char& linkFlag,
                                  TYNUnicodeString& reply, const TYNUnicodeString& zipDirectory,
                                  TYNPLXClient::StreamHandler handler, TYNOutputStreamSource* sink);
    ///@}

private:
    friend struct TYNPLXClientLargeFileTestPeer; // unit tests reach the private helpers through it

    /// The URL of the large-file action: the first occurrence of action replaced by action
    /// followed by "LF", unless the URL already holds that.
    static TYNUnicodeString _largeFileActionUrl(const TYNUnicodeString& url, const char* action);
};
