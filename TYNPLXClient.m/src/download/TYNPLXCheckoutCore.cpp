// The check-out core: status and headers, decoder, body manager, blocks, final status.
#include "TYNPLXCheckoutCore.h"

#include "MD5ILockBytes.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXMonopartManagerAsync.h"
#include "TYNPLXMultipartMixedManagerAsync.h"
#include "TYNSystem.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

using Helpers = TYNPLXMultipartMixedManagerAsync;

bool rawEquals(const char* buffer, uint64_t length, const char* text) {
    const size_t n = std::strlen(text);
    return buffer != nullptr && length == n && std::memcmp(buffer, text, n) == 0;
}

// "%d" of the file count: an unparsable value counts as 0.
int parseFileCount(const TYNUnicodeString& text) {
    const std::string utf8 = text.ToUTF8();
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(utf8.c_str(), &end, 10);
    if (end == utf8.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return 0;
    return static_cast<int>(value);
}

} // namespace

TYNPLXCheckoutCore::TYNPLXCheckoutCore(TYNOutputStreamSource* sink, unsigned char checksum,
                                       TYNIPLXClientMonitorTS* monitor, const TYNUnicodeString& name,
                                       TYNPLXClientTracing* statistics, bool transportDecodes)
    : _sink(sink), _checksum(checksum), _monitor(monitor), _name(name), _statistics(statistics),
      _transportDecodes(transportDecodes) {
    if (_monitor != nullptr)
        _monitor->AddRef();
}

TYNPLXCheckoutCore::~TYNPLXCheckoutCore() {
    delete _manager;
    _manager = nullptr;
    _dropDigest();
    delete _statistics;
    _statistics = nullptr;
    _decoder.reset();
    if (_monitor != nullptr) {
        _monitor->SetStatus(E_FAIL);
        Helpers::PushError(*_monitor, TYNUnicodeString(), "Aborting");
        _monitor->EndTransfer();
        _monitor->Release();
        _monitor = nullptr;
    }
}

void TYNPLXCheckoutCore::push(const TYNUnicodeString& text) {
    pushPlain(_name + text);
}

void TYNPLXCheckoutCore::pushPlain(const TYNUnicodeString& message) {
    if (_monitor != nullptr)
        Helpers::PushError(*_monitor, TYNUnicodeString(), message);
}

void TYNPLXCheckoutCore::forget() {
    if (_monitor == nullptr)
        return;
    _monitor->Release();
    _monitor = nullptr;
}

long TYNPLXCheckoutCore::lookupClientHeader(TYNHttpAsyncClient& client, char*& buffer, uint64_t* length,
                                            uint64_t* index, unsigned long level, const char* name) {
    std::free(buffer);
    buffer = nullptr;
    if (length)
        *length = 0;
    if (index)
        *index = 0;
    long result = client.GetResponseHeaders(buffer, length, index, level, name);
    if (TYNSucceeded(result) && buffer == nullptr)
        result = E_FAIL;
    return result;
}

long TYNPLXCheckoutCore::missingHeader(long result, const char* name, unsigned char required) {
    if (required)
        pushPlain(_name + "pHttpAsyncClient->GetResponseHeaders Failed for header: " + (name ? name : ""));
    return result;
}

bool TYNPLXCheckoutCore::endMayWaitForDigest() const {
    return _checksum && !_headersPending && !_errorBody && _manager != nullptr &&
           _bodyBytes > MD5ILockBytes::kHashedByWorkerAbove;
}

long TYNPLXCheckoutCore::take(TYNHttpAsyncReceiveInfo* info, Headers& headers) {
    if (_statistics)
        _statistics->ReadEnd();
    unsigned char done = 0;
    const long status = receive(info, done, headers);
    if (TYNFailed(status) || done)
        finish(status);
    if (_statistics)
        _statistics->ReadStart();
    return status;
}

long TYNPLXCheckoutCore::receive(TYNHttpAsyncReceiveInfo* info, unsigned char& done, Headers& headers) {
    if (_monitor == nullptr)
        return E_FAIL;
    if (info == nullptr) {
        pushPlain(_name +
                  " : TYNPLXHttpAsyncObject::ReceiveCallBack called with an NULL TYNHttpAsyncReceiveInfo");
        return E_INVALIDARG;
    }
    if (info->status < 0) {
        pushPlain(_name + " : TYNPLXHttpAsyncObject::ReceiveCallBack called with an Error");
        // The transport's reason in words ("Transfer timed out: ...") follows on a line of its own.
        const std::string reason = TYNTakeFailureReason();
        if (!reason.empty())
            pushPlain(_name + " : " + TYNUnicodeString(reason.c_str()));
        return info->status;
    }
    if (_headersPending) {
        char* headerBuffer = nullptr;
        const long initialised = begin(headers, &headerBuffer);
        std::free(headerBuffer);
        if (TYNFailed(initialised))
            return initialised;
    }
    _bodyBytes += info->count;
    if (info->count == 0) {
        PLX_TRACE_INFO("TYNPLXHttpAsyncObject::ReceiveCallBack %s : Nothing left to write leaving ...",
                       UTF8(_name));
        done = 1;
    }
    if (_errorBody) {
        // Every block of an error body becomes one message; the transfer then fails.
        TYNUnicodeString text;
        if (text.BuildFromUTF8(info->data != nullptr ? info->data : "",
                               info->data != nullptr ? info->count : 0) >= 0)
            pushPlain(_name + " : " + text);
        return done ? E_FAIL : 0;
    }
    return _deliver(info->data, info->count, done);
}

// Hands one block (or the end of the body) through the decoder to the manager. An adopted block
// goes to the digest wrapper for as long as the manager writes from it, and is the wrapper's
// afterwards (data is then null).
long TYNPLXCheckoutCore::_deliver(char*& data, uint64_t length, unsigned char done) {
    if (_manager == nullptr || _decoder == nullptr)
        return E_FAIL;
    long status = 0;
    if (length > 0) {
        const bool lend = _adoptsBlocks && _digest != nullptr && data != nullptr;
        if (lend)
            _digest->AdoptBlock(data, length);
        status = _decoder->feed(data, length, *_manager, *this);
        if (lend) {
            _digest->EndBlock();
            data = nullptr;
        }
        if (TYNFailed(status))
            return status;
    }
    if (!done)
        return status;
    return _decoder->end(*_manager, *this);
}

long TYNPLXCheckoutCore::begin(Headers& headers, char** headerBuffer) {
    _headersPending = 0;
    if (_monitor == nullptr)
        return E_FAIL;
    if (_sink == nullptr) {
        pushPlain(_name + " : TYNTSOutputStreamSource is NULL");
        return E_FAIL;
    }
    char* unused = nullptr;
    char*& buffer = headerBuffer != nullptr ? *headerBuffer : unused;
    struct FreeUnused {
        char*& p;
        ~FreeUnused() { std::free(p); }
    } freeUnused{unused};
    uint64_t length = 0;
    uint64_t index = 0;

    long result = headers.lookup(buffer, &length, &index, TYN_HTTP_QUERY_STATUS_CODE, nullptr, 1);
    if (TYNFailed(result))
        return result;
    const TYNUnicodeString statusText(std::string_view(buffer, length));
    PLX_TRACE_INFO("TYNPLXHttpAsyncObject::init %s : PLXClient Server reply status code %s", UTF8(_name),
                   buffer);
    if (!rawEquals(buffer, length, "200")) {
        pushPlain(_name + " : Bad reply status : Code " + statusText);
        _errorBody = 1;
        return 0;
    }

    TYNUnicodeString text;
    result = headers.lookup(buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "__file_count__: ", 1);
    if (TYNFailed(result))
        return result;
    if (TYNFailed(Helpers::BuildTYNUnicodeStringFromUTF8(*_monitor, _name, text, "__file_count__: ", buffer,
                                                         length)))
        return E_FAIL;
    const int fileCount = parseFileCount(text);

    result = headers.lookup(buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "__total_bytes__: ", 1);
    if (TYNFailed(result))
        return result;
    text.Empty();
    if (TYNFailed(Helpers::BuildTYNUnicodeStringFromUTF8(*_monitor, _name, text, "__total_bytes__: ", buffer,
                                                         length)))
        return E_FAIL;
    uint64_t totalBytes = 0;
    if (TYNFailed(Helpers::ConvertTYNUToNum(*_monitor, _name, text, &totalBytes)))
        return E_FAIL;
    PLX_TRACE_INFO("TYNPLXHttpAsyncObject::init %s : content-length %s", UTF8(_name), UTF8(text));
    _monitor->StartTransfer(totalBytes, fileCount);

    // The decoder: from the table by Content-Encoding, identity when the transport decoded.
    TYNUnicodeString encoding;
    result = headers.lookup(buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "Content-Encoding: ", 0);
    if (!_transportDecodes && TYNSucceeded(result) && length > 0 &&
        TYNFailed(Helpers::BuildTYNUnicodeStringFromUTF8(*_monitor, _name, encoding,
                                                         "Content-Encoding: ", buffer, length)))
        return E_FAIL;
    _decoder = TYNPLXContentDecoder::forEncoding(encoding);
    if (_decoder == nullptr) {
        pushPlain(_name + " : Unsupported content encoding " + encoding);
        return E_FAIL;
    }

    result = headers.lookup(buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "Content-Type: ", 0);
    if (TYNFailed(result) || length == 0)
        result = headers.lookup(buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "Content-type: ", 1);
    if (TYNFailed(result))
        return result;
    TYNUnicodeString contentType;
    if (TYNFailed(Helpers::BuildTYNUnicodeStringFromUTF8(*_monitor, _name, contentType,
                                                         "Content-type: ", buffer, length)))
        return E_FAIL;

    unsigned char zip = 0;
    if (contentType.Contains("multipart/mixed")) {
        result = _initMultipart(contentType);
    } else {
        result = _initSinglePart(headers, buffer, totalBytes);
        zip = _zipBody;
    }
    if (TYNFailed(result))
        return result;

    if (_statistics) {
        _statistics->setSize(zip ? TYNPLXMonopartManagerAsync::kUnknownLength : totalBytes);
        _statistics->setCount(static_cast<uint64_t>(fileCount < 0 ? 0 : fileCount));
        _statistics->setZip(zip);
    }
    return 0;
}

long TYNPLXCheckoutCore::_initMultipart(TYNUnicodeString& contentType) {
    PLX_TRACE_INFO("TYNPLXCheckoutCore::init %s : multipart-mixed content type, non zip checkout",
                   UTF8(_name));
    const long at = contentType.SearchSubString("boundary=", 0, TYNUnicodeString::SearchForward);
    if (at < 0 || at + 9 >= contentType.Length()) {
        pushPlain(_name + " : bad content type header no boundary");
        return E_FAIL;
    }
    // Taken verbatim: no unquoting, no further parameters removed.
    TYNUnicodeString boundary = "--" + contentType.SubString(at + 9);
    _manager = new (std::nothrow)
        TYNPLXMultipartMixedManagerAsync(_sink, boundary, _monitor, _checksum, _name, _statistics);
    return _manager != nullptr ? 0 : E_OUTOFMEMORY;
}

long TYNPLXCheckoutCore::_initSinglePart(Headers& headers, char*& buffer, uint64_t totalBytes) {
    uint64_t length = 0;
    uint64_t index = 0;
    long result = headers.lookup(buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "Content-Disposition: ", 0);
    if (TYNFailed(result) || length == 0)
        result = headers.lookup(buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "content-disposition: ", 1);
    if (TYNFailed(result))
        return result;
    TYNUnicodeString disposition;
    if (TYNFailed(Helpers::BuildTYNUnicodeStringFromUTF8(*_monitor, _name, disposition,
                                                         "Content-Disposition: ", buffer, length)))
        return E_FAIL;

    // The name lies between the quote behind filename= and the quote that closes the value; a
    // value without both quotes, or with nothing between them, names no file.
    const long at = disposition.SearchSubString("filename=", 0, TYNUnicodeString::SearchForward);
    const long first = at + 10;
    const long last = disposition.Length() - 1;
    if (at < 0 || first > last || disposition[at + 9] != u'"' || disposition[last] != u'"') {
        pushPlain(_name + " : bad content disposition header no filename=");
        return E_FAIL;
    }
    TYNUnicodeString fileName = disposition.SubString(first, last - first);
    _monitor->StartFile(fileName, totalBytes);

    result = headers.lookup(buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "__plx_server_zip__: ", 0);
    _zipBody = TYNSucceeded(result) && rawEquals(buffer, length, "true") ? 1 : 0;
    uint64_t expectedLength = totalBytes;
    TYNUnicodeString corelationId;
    if (_zipBody) {
        PLX_TRACE_INFO("TYNPLXHttpAsyncObject::init %s :  zipped Checkout", UTF8(_name));
        _checksum = 0;
        expectedLength = TYNPLXMonopartManagerAsync::kUnknownLength;
    } else {
        result = headers.lookup(buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "X-CorelationID: ", 0);
        if (TYNSucceeded(result) && length > 0 &&
            TYNFailed(Helpers::BuildTYNUnicodeStringFromUTF8(*_monitor, _name, corelationId,
                                                             "X-CorelationID: ", buffer, length)))
            return E_FAIL;
    }

    TYNILockBytes2* store = nullptr;
    long answer = E_NOTIMPL;
    if (!corelationId.IsEmpty())
        answer = _sink->getCorelatedOutStream(store, corelationId);
    if (corelationId.IsEmpty() || answer == E_NOTIMPL) {
        if (store != nullptr)
            store->Release();
        store = nullptr;
        answer = _sink->getOutStream(store, fileName, _zipBody);
    }
    if (TYNFailed(answer) || store == nullptr) {
        _monitor->SetStatus(answer);
        pushPlain(_name + " : Invalid return from OutputStreamSource->getOutStream");
        if (store != nullptr)
            store->Release();
        return TYNFailed(answer) ? answer : E_FAIL;
    }
    if (_checksum) {
        auto* wrapped = new (std::nothrow) MD5ILockBytes(store);
        if (wrapped == nullptr) {
            store->Release();
            return E_OUTOFMEMORY;
        }
        store = wrapped;
        _keepDigest(wrapped);
    }

    if (_statistics)
        _statistics->WriteStart();
    const long opened = store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr);
    if (_statistics)
        _statistics->WriteEnd();
    // From here on the manager holds the store, also when the open failed: it discards what
    // the store began.
    auto* manager = new (std::nothrow) TYNPLXMonopartManagerAsync(expectedLength, fileName, store, _monitor,
                                                                  _checksum, _name, _zipBody, _statistics);
    if (manager == nullptr) {
        store->Release();
        return E_OUTOFMEMORY;
    }
    _manager = manager;
    if (TYNFailed(opened)) {
        pushPlain(_name + " : Invalid OutputStreamSource Open Write failed !!");
        manager->reportStoreFailure();
        return opened;
    }
    return 0;
}

void TYNPLXCheckoutCore::_keepDigest(MD5ILockBytes* digest) {
    _dropDigest();
    if (!_adoptsBlocks)
        return;
    digest->AddRef();
    _digest = digest;
}

void TYNPLXCheckoutCore::_dropDigest() {
    if (_digest != nullptr)
        _digest->Release();
    _digest = nullptr;
}

void TYNPLXCheckoutCore::finish(long status) {
    delete _manager;
    _manager = nullptr;
    _dropDigest();
    delete _statistics;
    _statistics = nullptr;
    if (_monitor != nullptr) {
        PLX_TRACE_INFO("%s : TYNPLXAsyncObject::clean setting return code to %x", UTF8(_name),
                       static_cast<unsigned>(status));
        _monitor->SetStatus(status);
        _monitor->EndTransfer();
        _monitor->Release();
        _monitor = nullptr;
    }
}
