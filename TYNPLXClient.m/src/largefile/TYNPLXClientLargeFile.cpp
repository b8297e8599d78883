// TYNPLXClientLargeFile: large-file check-in and check-out through a shared staging directory.
// Each file gets a slot of its own; one ticket tells the server where the files lie (check-in)
// or where to put them (check-out); every slot is gone again before the call returns.
#include "TYNPLXClientLargeFile.h"
#include "TYNHttpOperation.h"

#include "TYNFileCommit.h"
#include "TYNFileInputStreamSource.h"
#include "TYNFileSystemScan.h"
#include "TYNHttpClient.h"
#include "TYNLFFileOutputStreamSource.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXFSTk.h"
#include "TYNPLXLeftovers.h"
#include "TYNSystem.h"
#include "client/TYNPLXClientDurability.h"

#include <deque>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr int kTracedAnswerLength = 50;          // characters of the check-in answer traced
constexpr const char* kCheckinRefused = "CK_KO"; // the server's refusal of a large-file check-in
constexpr const char* kCheckoutRefused = "CO_KO";

// The arguments of one large-file operation that its steps share.
struct LargeFileRequest {
    const TYNUnicodeString& jobTicket;
    const TYNUnicodeString& url;
    const TYNUnicodeString& cookie;
    const TYNHashDico& params;
    const TYNUnicodeString& directory; // the source (check-in) or target (check-out) directory
    const TYNListPtrTYNPLXLFFileInfo& records;
    const TYNPLXLFStagingInfo& staging;
    const TYNUnicodeString& kwmUrl;
    const TYNUnicodeString& user;
    const TYNUnicodeString& userName;
    const TYNUnicodeString& password;
    bool link; // the caller's link flag

    // The ticket request of action to actionUrl with the operation's credentials.
    long sendTicket(const char* action, const TYNUnicodeString& actionUrl, TYNHashDico& fields,
                    TYNUnicodeString& answer) const {
        return TYNPLXClient::SendTicket(action, jobTicket, actionUrl, cookie, fields, kwmUrl, userName,
                                        password, answer);
    }
};

// The staging slots of one operation. Every slot made is removed from the staging directory
// and destroyed when the operation ends, and no record of the list keeps a pointer to one,
// whichever way the operation went (a record listed twice included).
class StagingSlots {
public:
    StagingSlots(const TYNListPtrTYNPLXLFFileInfo& records, const TYNPLXLFStagingInfo& staging)
        : records_(records) {
        staging.getClientStagingPath(clientBase_);
        staging.getServerStagingPath(serverBase_);
        // Slots that a killed operation of this machine left go first.
        TYNPLXLeftovers::removeDeadSlots(clientBase_);
    }
    StagingSlots(const StagingSlots&) = delete;
    StagingSlots& operator=(const StagingSlots&) = delete;

    ~StagingSlots() {
        for (const auto& slot : slots_) {
            TYNPLXLeftovers::unmarkSlot(*slot);
            TYNPLXFSTk::DeleteDirAndContent(*slot);
        }
        for (int k = 1; k <= records_.Size(); ++k)
            if (records_[k] != nullptr)
                records_[k]->stagingFile = nullptr;
    }

    // A new slot for record, named and created for user; null when there is no memory. The
    // result of making its directories goes to made.
    PlxClientUniqueFile* create(TYNPLXLFFileInfo& record, const TYNUnicodeString& user, long& made) {
        auto slot = std::unique_ptr<PlxClientUniqueFile>(new (std::nothrow)
                                                             PlxClientUniqueFile(clientBase_, serverBase_));
        if (!slot) {
            made = E_OUTOFMEMORY;
            return nullptr;
        }
        slots_.push_back(std::move(slot));
        record.stagingFile = slots_.back().get();
        made = TYNPLXFSTk::GenerateUniqueFile(user, *record.stagingFile);
        // The owner's mark lets a later operation remove the slot should this process die.
        if (TYNSucceeded(made) && !TYNPLXLeftovers::markSlot(*record.stagingFile))
            made = E_FAIL;
        return record.stagingFile;
    }

    const TYNUnicodeString& serverBase() const { return serverBase_; }

private:
    const TYNListPtrTYNPLXLFFileInfo& records_;
    TYNUnicodeString clientBase_;
    TYNUnicodeString serverBase_;
    std::vector<std::unique_ptr<PlxClientUniqueFile>> slots_;
};

// The ticket of a large-file operation: a copy of the caller's parameters plus the fields added
// here, whose values live as long as the ticket.
class LargeFileTicket {
public:
    explicit LargeFileTicket(const TYNHashDico& params) : fields_(params) {}
    LargeFileTicket(const LargeFileTicket&) = delete;
    LargeFileTicket& operator=(const LargeFileTicket&) = delete;

    void add(const char* suffix, const TYNUnicodeString& value) {
        values_.push_back(value);
        fields_.Put(TYNUnicodeString("__lfplx__") + suffix, &values_.back());
    }
    void add(const char* suffix, int index, const TYNUnicodeString& value) {
        values_.push_back(value);
        fields_.Put(TYNUnicodeString("__lfplx__") + suffix + TYNUnicodeString::Format("%d", index),
                    &values_.back());
    }
    TYNHashDico& fields() { return fields_; }

private:
    TYNHashDico fields_;
    std::deque<TYNUnicodeString> values_; // a deque keeps the addresses the dictionary holds
};

// Makes a slot for every record in order (null records skipped) and hands each to use, with the
// record's position from 0 and the result of making the slot's directories. False at the first
// slot that cannot be had or the first use that answers false; the later records get no slot.
template <class Use> bool makeSlots(StagingSlots& slots, const LargeFileRequest& request, Use&& use) {
    for (int k = 1; k <= request.records.Size(); ++k) {
        TYNPLXLFFileInfo* record = request.records[k];
        if (record == nullptr)
            continue;
        long made = S_OK;
        const PlxClientUniqueFile* slot = slots.create(*record, request.user, made);
        if (slot == nullptr || !use(k - 1, *record, *slot, made))
            return false;
    }
    return true;
}

// The file of a record under a directory; the application server may name sub-directories
// with backslashes.
TYNUnicodeString recordPath(const TYNUnicodeString& directory, const TYNPLXLFFileInfo& record) {
    return TYNJoinPath(directory, TYNToNativeSeparators(record.fileName));
}

TYNUnicodeString serverDirectory(const PlxClientUniqueFile& slot) {
    TYNUnicodeString path;
    slot.getFullPathServer(path);
    return path;
}

TYNUnicodeString stagedPath(const PlxClientUniqueFile& slot) {
    TYNUnicodeString path;
    slot.getFullPathWithFileClient(path);
    return path;
}

// Records an argument that must not be empty; answers E_INVALIDARG or 0.
long requireText(const TYNUnicodeString& value, const TYNUnicodeString& cookie, const char* message) {
    return value.IsEmpty() ? TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie, message) : S_OK;
}

// An argument that must not be empty, with the message its absence records.
struct RequiredText {
    const TYNUnicodeString& value;
    const char* message;
};

// Records the first empty one of texts, looked at in order; answers E_INVALIDARG or 0.
long requireTexts(std::initializer_list<RequiredText> texts, const TYNUnicodeString& cookie) {
    for (const RequiredText& text : texts) {
        const long result = requireText(text.value, cookie, text.message);
        if (TYNFailed(result))
            return result;
    }
    return S_OK;
}

// The answer without its line ends.
TYNUnicodeString withoutLineEnds(TYNUnicodeString answer) {
    answer.ReplaceAll("\r\n", "");
    answer.ReplaceAll("\r", "");
    answer.ReplaceAll("\n", "");
    return answer;
}

// Gives target the staged file's content as an ordinary check-out commits a file: a symbolic
// link as target is written through, and the staged file itself takes the name in one rename,
// so that nothing is ever left beside the target. With durable commits its content reaches the
// disk first, and the directory is noted in directories, synced once after the last delivery.
// A staging directory on another file system cannot be renamed from: the caller falls back.
long deliverStaged(const TYNUnicodeString& staged, const TYNUnicodeString& target,
                   TYNDirectorySync& directories) {
    const TYNUnicodeString destination = TYNResolveLink(target);
    if (directories.Durable()) {
        const int error = TYNSyncFileData(staged.ToUTF8());
        if (error != 0) {
            PLX_TRACE_WARNING("TYNPLXClientLargeFile::CheckoutLargeFile sync of %s failed: %s", UTF8(staged),
                              UTF8(TYNSystemErrorText(static_cast<unsigned long>(error))));
            return E_FAIL;
        }
    }
    if (TYNFailed(TYNReplaceFile(staged, destination))) {
        PLX_TRACE_WARNING(
            "TYNPLXClientLargeFile::CheckoutLargeFile TYNPLXFSTk::PLXMoveFile failed: %s  %s (%s)",
            UTF8(staged), UTF8(destination), UTF8(TYNSystemErrorText(TYNGetLastError())));
        return E_FAIL;
    }
    TYNNoteCommitStep(TYNCommitStep::Rename, destination.ToUTF8());
    directories.AddDirectoryOf(destination.ToUTF8());
    return S_OK;
}

} // namespace

TYNUnicodeString TYNPLXClientLargeFile::_largeFileActionUrl(const TYNUnicodeString& url, const char* action) {
    const TYNUnicodeString large = TYNUnicodeString(action) + "LF";
    if (url.Contains(large))
        return url;
    // The action is the path component after "/servlet/plx/"; looking there first keeps a host
    // or a context whose name holds the action's word out of the way.
    const long servlet = url.SearchSubString("/servlet/plx/");
    long at = url.SearchSubString(action, servlet < 0 ? 0 : servlet);
    if (at < 0)
        at = url.SearchSubString(action);
    if (at < 0)
        return url;
    const long length = TYNUnicodeString(action).Length();
    return url.SubString(0, at) + large + url.SubString(at + length);
}

// ---- check-in ---------------------------------------------------------------------------------

namespace {

// Copies source to copy; false when that failed, or when source changed while it was copied (the
// copy, a mix of two versions, is then removed and the server never sees it).
bool copyUnchanged(const TYNUnicodeString& source, const TYNUnicodeString& copy) {
    TYNILockBytes2Ref watched;
    void* capability = nullptr;
    const bool watching =
        TYNSucceeded(TYNCreateFileILockBytes2(source, watched.out(), 0)) &&
        TYNSucceeded(watched->Open(TYN_OPEN_READ_SHARED, TYN_DISPOSITION_OPEN, 0, nullptr)) &&
        watched->QueryInterface(TYN_IID_ILockBytes2Source, &capability) >= 0 && capability != nullptr;
    if (TYNFailed(TYNPLXFSTk::PLXCopyFile(source, copy)))
        return false;
    if (watching && !static_cast<TYNILockBytes2Source*>(capability)->Unchanged()) {
        TYNPLXClientTracing::PLXprint(
            "WARN", "TYNPLXClientLargeFile::CheckinLargeFile %s changed while being read", UTF8(source));
        TYNPLXFSTk::PLXDeleteFile(copy);
        return false;
    }
    return true;
}

// Links (or, failing that, copies) the caller's file into its slot; copied is set when it had to
// be copied. The server reads the staged file through the staging directory, so the file takes
// the access of its slot there (a link shares the caller's file, rights included).
bool stageFile(const TYNUnicodeString& source, const TYNUnicodeString& link, bool& copied) {
    if (TYNSucceeded(TYNPLXFSTk::PLXCreateLink(source, link))) {
        TYNPLXFSTk::PLXChmod(TYNPLXFSTk::kInheritDirectoryAccess, link);
        return true;
    }
    TYNPLXClientTracing::PLXprint(
        "WARN", "TYNPLXClientLargeFile::CheckinLargeFile TYNPLXFSTk::PLXCreateLink failed: %s  %s",
        UTF8(source), UTF8(link));
    if (copyUnchanged(source, link)) {
        TYNPLXFSTk::PLXChmod(TYNPLXFSTk::kInheritDirectoryAccess, link);
        copied = true;
        return true;
    }
    TYNPLXClientTracing::PLXprint(
        "WARN", "TYNPLXClientLargeFile::CheckinLargeFile TYNPLXFSTk::PLXCopyFile failed: %s  %s",
        UTF8(source), UTF8(link));
    return false;
}

// Staging: a slot per record, holding a hard link to the caller's file where possible, else a
// copy. False as soon as one record cannot be staged.
bool stageRecords(StagingSlots& slots, const LargeFileRequest& request, bool& copied) {
    return makeSlots(slots, request,
                     [&](int, const TYNPLXLFFileInfo& record, const PlxClientUniqueFile& slot, long made) {
                         return TYNSucceeded(made) &&
                                stageFile(recordPath(request.directory, record), stagedPath(slot), copied);
                     });
}

// The ticket fields that tell the server where the staged files lie. ciType is "link" when a
// file had to be copied into its slot or when the caller asked for links.
void addCheckinFields(LargeFileTicket& ticket, const StagingSlots& slots, const LargeFileRequest& request,
                      bool copied) {
    ticket.add("step", "checkin");
    ticket.add("ciType", (copied || request.link) ? "link" : "copy");
    ticket.add("stageBaseDir", slots.serverBase());
    ticket.add("stageFileNumber", TYNUnicodeString::Format("%d", request.records.Size()));
    ticket.add("tstFileprefix", TYNPLXFSTk::kCompanionPrefix);
    ticket.add("tavUser", request.user);
    for (int k = 1; k <= request.records.Size(); ++k) {
        const TYNPLXLFFileInfo* record = request.records[k];
        if (record == nullptr || record->stagingFile == nullptr)
            continue;
        const int index = k - 1;
        ticket.add("stageDir_", index, serverDirectory(*record->stagingFile));
        ticket.add("stageFilename_", index, record->stagingFile->fileName);
        ticket.add("stageFileFormat_", index, record->format);
        ticket.add("logicalFilename_", index, record->logicalName);
        ticket.add("logicalFileFormat_", index, record->format);
    }
}

// Sends the check-in ticket. True when the server took the staged files: reply holds its answer
// without line ends and result the ticket request's result; otherwise reply is emptied.
bool sendCheckinTicket(const LargeFileRequest& request, const TYNUnicodeString& actionUrl,
                       LargeFileTicket& ticket, TYNUnicodeString& reply, long& result) {
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckinLargeFile sending second PLX request");
    TYNUnicodeString answer;
    const long sent = request.sendTicket("checkinLF", actionUrl, ticket.fields(), answer);
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckinLargeFile receiving second PLX response");
    answer = withoutLineEnds(std::move(answer));
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckinLargeFile SendTicket HTTP Response: %s",
                   UTF8(answer.SubString(0, kTracedAnswerLength)));
    if (TYNFailed(sent) || answer == TYNUnicodeString(kCheckinRefused)) {
        reply.Empty();
        return false;
    }
    reply = answer;
    result = sent;
    return true;
}

// Stages the files and sends the ticket that names them; true when the server took them. The
// slots are gone again when it returns.
bool checkinThroughStaging(const LargeFileRequest& request, const TYNUnicodeString& actionUrl,
                           TYNUnicodeString& reply, long& result) {
    StagingSlots slots(request.records, request.staging);
    bool copied = false;
    if (!stageRecords(slots, request, copied))
        return false;
    LargeFileTicket ticket(request.params);
    addCheckinFields(ticket, slots, request, copied);
    return sendCheckinTicket(request, actionUrl, ticket, reply, result);
}

// The ordinary check-in of the caller's files themselves.
long fallbackCheckin(const LargeFileRequest& request, TYNUnicodeString& reply) {
    TYNFileInputStreamSource source(request.directory, request.records);
    TYNListValTYNUnicodeString names;
    TYNListValTYNUnicodeString values;
    const long result = TYNPLXClient::Checkin(request.jobTicket, request.url, request.cookie, names, values,
                                              &source, request.kwmUrl, request.userName, request.password,
                                              reply, nullptr, nullptr, TYNPLXClient::StreamHandlerPlain);
    if (TYNFailed(result))
        TYNPLXClientTracing::PLXprint("ERROR",
                                      "TYNPLXClientLargeFile::CheckinLargeFile TYNPLXClient::Checkin failed");
    return result;
}

} // namespace

long TYNPLXClientLargeFile::CheckinLargeFile(
    const TYNUnicodeString& jobTicket, const TYNUnicodeString& url, const TYNUnicodeString& cookie,
    const TYNHashDico& params, const TYNUnicodeString& sourceDirectory,
    const TYNListPtrTYNPLXLFFileInfo& records, const TYNPLXLFStagingInfo& staging,
    const TYNUnicodeString& kwmUrl, const TYNUnicodeString& user, const TYNUnicodeString& userName,
    const TYNUnicodeString& password, const unsigned char& linkFlag, TYNUnicodeString& reply) {
    TYNPLXClientTracing::initTracing();
    // Its tickets and a fallback to the ordinary check-in count against one deadline.
    const TYNHttpOperationScope operation;
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckinLargeFile entering");
    long result = requireTexts({{jobTicket, "Empty job ticket "},
                                {url, "Empty PLX URL string "},
                                {sourceDirectory, "Empty source directory string "},
                                {kwmUrl, "Empty KWM URL string "}},
                               cookie);
    if (TYNFailed(result))
        return result;

    const LargeFileRequest request{jobTicket, url,    cookie, params,   sourceDirectory, records,
                                   staging,   kwmUrl, user,   userName, password,        linkFlag != 0};
    const TYNUnicodeString actionUrl = _largeFileActionUrl(url, "checkin");
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckinLargeFile LargeFileActionURL: %s", UTF8(actionUrl));
    // The slots are gone before a fallback: the ordinary check-in reads the caller's files.
    if (!checkinThroughStaging(request, actionUrl, reply, result))
        result = fallbackCheckin(request, reply);
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckinLargeFile exiting");
    return result;
}

long TYNPLXClientLargeFile::CheckinLargeFile(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                             const TYNUnicodeString& cookie, const TYNHashDico& params,
                                             const TYNUnicodeString& sourceDirectory,
                                             const TYNListPtrTYNPLXLFFileInfo& records,
                                             const TYNPLXLFStagingInfo& staging,
                                             const TYNUnicodeString& kwmUrl, const TYNUnicodeString& user,
                                             const unsigned char& linkFlag, TYNUnicodeString& reply) {
    return CheckinLargeFile(jobTicket, url, cookie, params, sourceDirectory, records, staging, kwmUrl, user,
                            TYNUnicodeString(), TYNUnicodeString(), linkFlag, reply);
}

long TYNPLXClientLargeFile::CheckinLargeFile(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                                             const TYNUnicodeString& cookie, const TYNHashDico& params,
                                             const TYNUnicodeString& sourceDirectory,
                                             const TYNListPtrTYNPLXLFFileInfo& records,
                                             const TYNPLXLFStagingInfo& staging,
                                             const TYNUnicodeString& kwmUrl, const TYNUnicodeString& user,
                                             TYNUnicodeString& reply) {
    const unsigned char noLink = 0;
    return CheckinLargeFile(jobTicket, url, cookie, params, sourceDirectory, records, staging, kwmUrl, user,
                            TYNUnicodeString(), TYNUnicodeString(), noLink, reply);
}

// ---- check-out --------------------------------------------------------------------------------

namespace {

// The ticket fields every check-out sends, before those of the slots.
void addCheckoutFields(LargeFileTicket& ticket, const StagingSlots& slots, const LargeFileRequest& request) {
    ticket.add("step", "checkout");
    ticket.add("coType", request.link ? "link" : "copy");
    ticket.add("stageBaseDir", slots.serverBase());
    ticket.add("stageFileNumber", TYNUnicodeString::Format("%d", request.records.Size()));
    ticket.add("tavUser", request.user);
}

// Reservation: a slot per record, each named in the ticket. The record whose slot fails still
// names it; the records after it get none. False when a slot failed.
bool reserveSlots(StagingSlots& slots, LargeFileTicket& ticket, const LargeFileRequest& request) {
    return makeSlots(slots, request,
                     [&](int index, const TYNPLXLFFileInfo&, const PlxClientUniqueFile& slot, long made) {
                         ticket.add("stageDir_", index, serverDirectory(slot));
                         ticket.add("stageFilename_", index, slot.fileName);
                         return TYNSucceeded(made);
                     });
}

long sendCheckoutTicket(const LargeFileRequest& request, const TYNUnicodeString& actionUrl,
                        LargeFileTicket& ticket, TYNUnicodeString& answer) {
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckoutLargeFile sending second PLX request");
    const long sent = request.sendTicket("checkoutLF", actionUrl, ticket.fields(), answer);
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckoutLargeFile receiving second PLX response");
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckoutLargeFile SendTicket HTTP Response: %s", UTF8(answer));
    return sent;
}

// Whether the answer names every record position (filename_<i>=" for i from 0), looked at in
// order up to the first one missing, which is traced.
bool answerNamesEveryRecord(const TYNUnicodeString& answer, int count) {
    for (int i = 0; i < count; ++i) {
        const TYNUnicodeString expected = TYNUnicodeString::Format("filename_%d=\"", i);
        if (answer.SearchSubString(expected) < 0) {
            PLX_TRACE_WARNING(
                "TYNPLXClientLargeFile::CheckoutLargeFile Ref string not found in HTTP response: %s",
                UTF8(expected));
            return false;
        }
    }
    return true;
}

// How the staged check-out ended, when it did not deliver every file.
enum class StagedEnd { Delivered, Failed, Cancelled };

// Delivery of every staged file to its target, in record order; stops at the first that cannot
// be delivered (those before it stay delivered), or before the next one once a cancel was asked
// for (the result is then E_ABORT, recorded). result is that of the last delivery. The target
// directories are synced once, after the last delivery.
StagedEnd deliverRecords(const LargeFileRequest& request, long& result) {
    TYNDirectorySync directories(TYNPLXDurableCommits());
    for (int k = 1; k <= request.records.Size(); ++k) {
        const TYNPLXLFFileInfo* record = request.records[k];
        if (record == nullptr || record->stagingFile == nullptr)
            continue;
        if (TYNHttpCancelRequested()) {
            result = TYNPLXClientErrors::addErrorMsg(E_ABORT, request.cookie, "Transfer cancelled");
            return StagedEnd::Cancelled;
        }
        const TYNUnicodeString target = recordPath(request.directory, *record);
        const TYNUnicodeString staged = stagedPath(*record->stagingFile);
        PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckoutLargeFile TargetFileFullPathName: %s", UTF8(target));
        result = deliverStaged(staged, target, directories);
        if (TYNFailed(result))
            return StagedEnd::Failed;
    }
    directories.SyncAll();
    return StagedEnd::Delivered;
}

// The temporaries that killed operations left beside the records' targets go first.
void removeDeadTemporaries(const LargeFileRequest& request) {
    std::vector<TYNUnicodeString> done;
    for (int k = 1; k <= request.records.Size(); ++k) {
        const TYNPLXLFFileInfo* record = request.records[k];
        if (record == nullptr)
            continue;
        const TYNUnicodeString target = recordPath(request.directory, *record);
        const long last = TYNLastNativeSeparator(target);
        const TYNUnicodeString directory = last < 0 ? TYNUnicodeString() : target.SubString(0, last);
        bool seen = false;
        for (const TYNUnicodeString& earlier : done)
            seen = seen || earlier == directory;
        if (seen)
            continue;
        done.push_back(directory);
        TYNPLXLeftovers::removeDeadTemporaries(directory);
    }
}

// Reserves the slots, asks the server to fill them and delivers the staged files; Delivered when
// every file arrived (result: that of the last delivery, or the ticket request's when no record
// has a slot). The slots are gone again when it returns.
StagedEnd checkoutThroughStaging(const LargeFileRequest& request, const TYNUnicodeString& actionUrl,
                                 long& result) {
    removeDeadTemporaries(request);
    StagingSlots slots(request.records, request.staging);
    LargeFileTicket ticket(request.params);
    addCheckoutFields(ticket, slots, request);
    if (!reserveSlots(slots, ticket, request))
        return StagedEnd::Failed;
    TYNUnicodeString answer;
    const long sent = sendCheckoutTicket(request, actionUrl, ticket, answer);
    // The answer is taken as received: a refusal followed by a line end fails the name check.
    if (TYNFailed(sent) || answer == TYNUnicodeString(kCheckoutRefused) ||
        !answerNamesEveryRecord(answer, request.records.Size()))
        return StagedEnd::Failed;
    result = sent;
    return deliverRecords(request, result);
}

// The ordinary check-out into the same target. It carries the caller's credentials, as the
// fallback check-in does, so that its ping reaches a server that asks for them.
long fallbackCheckout(const LargeFileRequest& request, TYNUnicodeString& reply,
                      const TYNUnicodeString& zipDirectory, TYNPLXClient::StreamHandler handler,
                      TYNOutputStreamSource* sink) {
    TYNLFFileOutputStreamSource files(request.directory, request.records, zipDirectory);
    TYNListValTYNUnicodeString names;
    TYNListValTYNUnicodeString values;
    const long result = TYNPLXClient::Checkout(
        request.jobTicket, request.url, request.cookie, names, values, sink != nullptr ? sink : &files,
        request.kwmUrl, request.userName, request.password, reply, handler, nullptr, nullptr);
    if (TYNFailed(result))
        PLX_TRACE_ERROR("TYNPLXClientLargeFile::CheckoutLargeFile TYNPLXClient::Checkout failed");
    return result;
}

} // namespace

long TYNPLXClientLargeFile::CheckoutLargeFile(
    const TYNUnicodeString& jobTicket, const TYNUnicodeString& url, const TYNUnicodeString& cookie,
    const TYNHashDico& params, const TYNUnicodeString& targetDirectory,
    const TYNListPtrTYNPLXLFFileInfo& records, const TYNPLXLFStagingInfo& staging,
    const TYNUnicodeString& kwmUrl, const TYNUnicodeString& user, const TYNUnicodeString& userName,
    const TYNUnicodeString& password, const unsigned char& linkFlag, TYNUnicodeString& reply,
    const TYNUnicodeString& zipDirectory, TYNPLXClient::StreamHandler handler, TYNOutputStreamSource* sink) {
    TYNPLXClientTracing::initTracing();
    // Its tickets and a fallback to the ordinary check-out count against one deadline.
    const TYNHttpOperationScope operation;
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckoutLargeFile entering");
    long result = requireTexts({{jobTicket, "Empty job ticket "},
                                {url, "Empty PLX URL string "},
                                {targetDirectory, "Empty target directory string "}},
                               cookie);
    if (TYNSucceeded(result)) {
        PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckoutLargeFile TargetDirectory: %s", UTF8(targetDirectory));
        result = requireText(kwmUrl, cookie, "Empty KWM URL string ");
    }
    if (TYNFailed(result))
        return result;

    const LargeFileRequest request{jobTicket, url,    cookie, params,   targetDirectory, records,
                                   staging,   kwmUrl, user,   userName, password,        linkFlag != 0};
    // A cancel ends the operation where it is: no fallback transfer follows.
    const StagedEnd end = checkoutThroughStaging(request, _largeFileActionUrl(url, "checkout"), result);
    if (end == StagedEnd::Failed)
        result = fallbackCheckout(request, reply, zipDirectory, handler, sink);
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckoutLargeFile exiting");
    return result;
}

long TYNPLXClientLargeFile::CheckoutLargeFile(
    const TYNUnicodeString& jobTicket, const TYNUnicodeString& url, const TYNUnicodeString& cookie,
    const TYNHashDico& params, const TYNUnicodeString& targetDirectory,
    const TYNListPtrTYNPLXLFFileInfo& records, const TYNPLXLFStagingInfo& staging,
    const TYNUnicodeString& kwmUrl, const TYNUnicodeString& user, const unsigned char& linkFlag,
    TYNUnicodeString& reply, const TYNUnicodeString& zipDirectory, TYNPLXClient::StreamHandler handler,
    TYNOutputStreamSource* sink) {
    return CheckoutLargeFile(jobTicket, url, cookie, params, targetDirectory, records, staging, kwmUrl, user,
                             TYNUnicodeString(), TYNUnicodeString(), linkFlag, reply, zipDirectory, handler,
                             sink);
}
