// TYNPLXClientLargeFile: large-file check-in and check-out through a shared staging directory.
// Each file gets a slot of its own; one ticket tells the server where the files lie (check-in)
// or where to put them (check-out); every slot is gone again before the call returns.
#include "TYNPLXClientLargeFile.h"

#include "TYNFileInputStreamSource.h"
#include "TYNLFFileOutputStreamSource.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXFSTk.h"
#include "TYNSystem.h"

#include <atomic>
#include <deque>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr int kTracedAnswerLength = 50;

// The staging slots of one operation. Every slot made is removed from the staging directory
// and destroyed when the operation ends, and no record of the list keeps a pointer to one,
// whichever way the operation went (a record listed twice included).
class StagingSlots {
public:
    StagingSlots(const TYNListPtrTYNPLXLFFileInfo& records, const TYNPLXLFStagingInfo& staging)
        : records_(records) {
        staging.getClientStagingPath(clientBase_);
        staging.getServerStagingPath(serverBase_);
    }
    StagingSlots(const StagingSlots&) = delete;
    StagingSlots& operator=(const StagingSlots&) = delete;

    ~StagingSlots() {
        for (const auto& slot : slots_)
            TYNPLXFSTk::DeleteDirAndContent(*slot);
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

// The answer without its line ends.
TYNUnicodeString withoutLineEnds(TYNUnicodeString answer) {
    answer.ReplaceAll("\r\n", "");
    answer.ReplaceAll("\r", "");
    answer.ReplaceAll("\n", "");
    return answer;
}

// A name beside target that no file has yet: ".<name>.<n>.part" in target's directory.
TYNUnicodeString besideTarget(const TYNUnicodeString& target) {
    long last = -1;
    for (long i = 0; i < target.Length(); ++i)
        if (target[i] == static_cast<char16_t>(TYN_PATH_SEPARATOR_CHAR))
            last = i;
    const TYNUnicodeString directory = last < 0 ? TYNUnicodeString() : target.SubString(0, last + 1);
    const TYNUnicodeString name = last < 0 ? target : target.SubString(last + 1);
    static std::atomic<uint32_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const TYNUnicodeString candidate =
            directory + "." + name + "." +
            TYNUnicodeString::Format("%d-%u", TYNGetPid(), counter.fetch_add(1) + 1) + ".part";
        if (!TYNPathExists(candidate))
            return candidate;
    }
    return TYNUnicodeString();
}

// Puts the staged file in place of target: linked (or, failing that, moved) to a temporary name
// beside the target, then renamed over it, so that target holds its old content until the new
// content is complete under its name.
long deliverStaged(const TYNUnicodeString& staged, const TYNUnicodeString& target) {
    const TYNUnicodeString temporary = besideTarget(target);
    if (temporary.IsEmpty())
        return E_FAIL;
    if (TYNFailed(TYNCreateHardLink(temporary, staged))) {
        PLX_TRACE_WARNING("TYNPLXClientLargeFile::CheckoutLargeFile TYNPLXFSTk::PLXCreateLink failed: %s  %s",
                          UTF8(staged), UTF8(temporary));
        if (TYNFailed(TYNMoveFile(staged, temporary))) {
            PLX_TRACE_WARNING(
                "TYNPLXClientLargeFile::CheckoutLargeFile TYNPLXFSTk::PLXMoveFile failed: %s  %s",
                UTF8(staged), UTF8(temporary));
            return E_FAIL;
        }
    }
    if (TYNFailed(TYNReplaceFile(temporary, target))) {
        PLX_TRACE_WARNING("TYNPLXClientLargeFile::CheckoutLargeFile rename over %s failed, error %lu",
                          UTF8(target), TYNGetLastError());
        _TYNDeleteFile(temporary);
        return E_FAIL;
    }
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

long TYNPLXClientLargeFile::CheckinLargeFile(
    const TYNUnicodeString& jobTicket, const TYNUnicodeString& url, const TYNUnicodeString& cookie,
    const TYNHashDico& params, const TYNUnicodeString& sourceDirectory,
    const TYNListPtrTYNPLXLFFileInfo& records, const TYNPLXLFStagingInfo& staging,
    const TYNUnicodeString& kwmUrl, const TYNUnicodeString& user, const TYNUnicodeString& userName,
    const TYNUnicodeString& password, const unsigned char& linkFlag, TYNUnicodeString& reply) {
    TYNPLXClientTracing::initTracing();
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckinLargeFile entering");
    long result = requireText(jobTicket, cookie, "Empty job ticket ");
    if (TYNSucceeded(result))
        result = requireText(url, cookie, "Empty PLX URL string ");
    if (TYNSucceeded(result))
        result = requireText(sourceDirectory, cookie, "Empty source directory string ");
    if (TYNSucceeded(result))
        result = requireText(kwmUrl, cookie, "Empty KWM URL string ");
    if (TYNFailed(result))
        return result;

    const TYNUnicodeString actionUrl = _largeFileActionUrl(url, "checkin");
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckinLargeFile LargeFileActionURL: %s", UTF8(actionUrl));

    bool accepted = false;
    {
        StagingSlots slots(records, staging);

        // Staging: a hard link to the caller's file where possible, else a copy.
        bool staged = true;
        bool copied = false;
        for (int k = 1; k <= records.Size() && staged; ++k) {
            TYNPLXLFFileInfo* record = records[k];
            if (record == nullptr)
                continue;
            long made = S_OK;
            const PlxClientUniqueFile* slot = slots.create(*record, user, made);
            if (slot == nullptr || TYNFailed(made)) {
                staged = false;
                break;
            }
            const TYNUnicodeString source = recordPath(sourceDirectory, *record);
            const TYNUnicodeString link = stagedPath(*slot);
            // The server reads the staged file through the staging directory, so the file takes
            // the access of its slot there (a link shares the caller's file, rights included).
            if (TYNSucceeded(TYNPLXFSTk::PLXCreateLink(source, link))) {
                TYNPLXFSTk::PLXChmod("/inheritance:e", link);
                continue;
            }
            TYNPLXClientTracing::PLXprint(
                "WARN", "TYNPLXClientLargeFile::CheckinLargeFile TYNPLXFSTk::PLXCreateLink failed: %s  %s",
                UTF8(source), UTF8(link));
            if (TYNSucceeded(TYNPLXFSTk::PLXCopyFile(source, link))) {
                TYNPLXFSTk::PLXChmod("/inheritance:e", link);
                copied = true;
                continue;
            }
            TYNPLXClientTracing::PLXprint(
                "WARN", "TYNPLXClientLargeFile::CheckinLargeFile TYNPLXFSTk::PLXCopyFile failed: %s  %s",
                UTF8(source), UTF8(link));
            staged = false;
        }

        if (staged) {
            LargeFileTicket ticket(params);
            ticket.add("step", "checkin");
            ticket.add("ciType", (copied || linkFlag != 0) ? "link" : "copy");
            ticket.add("stageBaseDir", slots.serverBase());
            ticket.add("stageFileNumber", TYNUnicodeString::Format("%d", records.Size()));
            ticket.add("tstFileprefix", TYNPLXFSTk::kCompanionPrefix);
            ticket.add("tavUser", user);
            for (int k = 1; k <= records.Size(); ++k) {
                const TYNPLXLFFileInfo* record = records[k];
                if (record == nullptr || record->stagingFile == nullptr)
                    continue;
                const int index = k - 1;
                ticket.add("stageDir_", index, serverDirectory(*record->stagingFile));
                ticket.add("stageFilename_", index, record->stagingFile->fileName);
                ticket.add("stageFileFormat_", index, record->format);
                ticket.add("logicalFilename_", index, record->logicalName);
                ticket.add("logicalFileFormat_", index, record->format);
            }

            PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckinLargeFile sending second PLX request");
            TYNUnicodeString answer;
            const long sent = TYNPLXClient::SendTicket("checkinLF", jobTicket, actionUrl, cookie,
                                                       ticket.fields(), kwmUrl, userName, password, answer);
            PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckinLargeFile receiving second PLX response");
            answer = withoutLineEnds(std::move(answer));
            PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckinLargeFile SendTicket HTTP Response: %s",
                           UTF8(answer.SubString(0, kTracedAnswerLength)));
            if (TYNFailed(sent) || answer == TYNUnicodeString("CK_KO")) {
                reply.Empty();
            } else {
                reply = answer;
                result = sent;
                accepted = true;
            }
        }
    }

    // The slots are gone by now: the ordinary check-in reads the caller's files themselves.
    if (!accepted) {
        TYNFileInputStreamSource source(sourceDirectory, records);
        TYNListValTYNUnicodeString names;
        TYNListValTYNUnicodeString values;
        result = TYNPLXClient::Checkin(jobTicket, url, cookie, names, values, &source, kwmUrl, userName,
                                       password, reply, nullptr, nullptr, TYNPLXClient::StreamHandlerPlain);
        if (TYNFailed(result))
            TYNPLXClientTracing::PLXprint(
                "ERROR", "TYNPLXClientLargeFile::CheckinLargeFile TYNPLXClient::Checkin failed");
    }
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

long TYNPLXClientLargeFile::CheckoutLargeFile(
    const TYNUnicodeString& jobTicket, const TYNUnicodeString& url, const TYNUnicodeString& cookie,
    const TYNHashDico& params, const TYNUnicodeString& targetDirectory,
    const TYNListPtrTYNPLXLFFileInfo& records, const TYNPLXLFStagingInfo& staging,
    const TYNUnicodeString& kwmUrl, const TYNUnicodeString& user, const TYNUnicodeString& userName,
    const TYNUnicodeString& password, const unsigned char& linkFlag, TYNUnicodeString& reply,
    const TYNUnicodeString& zipDirectory, TYNPLXClient::StreamHandler handler, TYNOutputStreamSource* sink) {
    TYNPLXClientTracing::initTracing();
    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckoutLargeFile entering");
    long result = requireText(jobTicket, cookie, "Empty job ticket ");
    if (TYNSucceeded(result))
        result = requireText(url, cookie, "Empty PLX URL string ");
    if (TYNSucceeded(result))
        result = requireText(targetDirectory, cookie, "Empty target directory string ");
    if (TYNSucceeded(result))
        PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckoutLargeFile TargetDirectory: %s", UTF8(targetDirectory));
    if (TYNSucceeded(result))
        result = requireText(kwmUrl, cookie, "Empty KWM URL string ");
    if (TYNFailed(result))
        return result;

    const TYNUnicodeString actionUrl = _largeFileActionUrl(url, "checkout");
    bool delivered = false;
    {
        StagingSlots slots(records, staging);
        LargeFileTicket ticket(params);
        ticket.add("step", "checkout");
        ticket.add("coType", linkFlag != 0 ? "link" : "copy");
        ticket.add("stageBaseDir", slots.serverBase());
        ticket.add("stageFileNumber", TYNUnicodeString::Format("%d", records.Size()));
        ticket.add("tavUser", user);

        // Reservation: a slot per record; the record whose slot fails still names it.
        bool reserved = true;
        for (int k = 1; k <= records.Size() && reserved; ++k) {
            TYNPLXLFFileInfo* record = records[k];
            if (record == nullptr)
                continue;
            long made = S_OK;
            const PlxClientUniqueFile* slot = slots.create(*record, user, made);
            if (slot == nullptr) {
                reserved = false;
                break;
            }
            if (TYNFailed(made))
                reserved = false;
            ticket.add("stageDir_", k - 1, serverDirectory(*slot));
            ticket.add("stageFilename_", k - 1, slot->fileName);
        }

        if (reserved) {
            PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckoutLargeFile sending second PLX request");
            TYNUnicodeString answer;
            const long sent = TYNPLXClient::SendTicket("checkoutLF", jobTicket, actionUrl, cookie,
                                                       ticket.fields(), kwmUrl, userName, password, answer);
            PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckoutLargeFile receiving second PLX response");
            PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckoutLargeFile SendTicket HTTP Response: %s",
                           UTF8(answer));

            bool named = TYNSucceeded(sent) && answer != TYNUnicodeString("CO_KO");
            for (int i = 0; named && i < records.Size(); ++i) {
                const TYNUnicodeString expected = TYNUnicodeString::Format("filename_%d=\"", i);
                if (answer.SearchSubString(expected) < 0) {
                    PLX_TRACE_WARNING(
                        "TYNPLXClientLargeFile::CheckoutLargeFile Ref string not found in HTTP response: %s",
                        UTF8(expected));
                    named = false;
                }
            }

            // Delivery: a hard link to the staged file, else a move out of the slot, under a
            // temporary name beside the target, then renamed over the target; the target keeps its
            // content until that rename.
            if (named) {
                delivered = true;
                result = sent;
                for (int k = 1; k <= records.Size() && delivered; ++k) {
                    const TYNPLXLFFileInfo* record = records[k];
                    if (record == nullptr || record->stagingFile == nullptr)
                        continue;
                    const TYNUnicodeString target = recordPath(targetDirectory, *record);
                    const TYNUnicodeString staged = stagedPath(*record->stagingFile);
                    PLX_TRACE_INFO("TYNPLXClientLargeFile::CheckoutLargeFile TargetFileFullPathName: %s",
                                   UTF8(target));
                    result = deliverStaged(staged, target);
                    if (TYNFailed(result))
                        delivered = false;
                }
            }
        }
    }

    if (!delivered) {
        TYNLFFileOutputStreamSource files(targetDirectory, records, zipDirectory);
        TYNListValTYNUnicodeString names;
        TYNListValTYNUnicodeString values;
        result =
            TYNPLXClient::Checkout(jobTicket, url, cookie, names, values, sink != nullptr ? sink : &files,
                                   kwmUrl, userName, password, reply, handler, nullptr, nullptr);
        if (TYNFailed(result))
            PLX_TRACE_ERROR("TYNPLXClientLargeFile::CheckoutLargeFile TYNPLXClient::Checkout failed");
    }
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
