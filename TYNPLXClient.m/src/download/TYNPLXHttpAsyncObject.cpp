// The response object of one check-out: headers on the first block, then every block to the
// body manager (through the zstd decompressor when the body is compressed), and the final
// status to the monitor once the transfer is over.
#include "TYNPLXHttpAsyncObject.h"

#include "MD5ILockBytes.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXMonopartManagerAsync.h"
#include "TYNPLXMultipartMixedManagerAsync.h"
#include "TYNPLXZstd.h"
#include "TYNSystem.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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
    if (end == utf8.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
    return static_cast<int>(value);
}

void freeBlock(TYNHttpAsyncReceiveInfo* info) {
    if (info == nullptr || info->data == nullptr) return;
    std::free(info->data);
    info->data = nullptr;
}

}  // namespace

TYNPLXHttpAsyncObject::TYNPLXHttpAsyncObject(TYNHttpAsyncClient* client, TYNOutputStreamSource* sink,
                                             unsigned char checksum, TYNPLXClient::StreamHandler handler,
                                             TYNIPLXClientMonitorTS* monitor, unsigned char ownsClient,
                                             TYNUnicodeString& name, TYNMutex* mutex,
                                             TYNPLXClientTracing* statistics)
    : _client(client),
      _sink(sink),
      _checksum(checksum),
      _handler(handler),
      _monitor(monitor),
      _ownsClient(ownsClient),
      _name(name),
      _mutex(mutex),
      _statistics(statistics) {
    if (_monitor != nullptr) _monitor->AddRef();
}

TYNPLXHttpAsyncObject::~TYNPLXHttpAsyncObject() {
    delete _manager;
    _manager = nullptr;
    delete _statistics;
    _statistics = nullptr;
    delete _decompressor;
    _decompressor = nullptr;
    if (_mutex != nullptr) {
        // The sender may still hold it: wait until it has finished with this object.
        _mutex->Lock();
        delete _mutex;
        _mutex = nullptr;
    }
    if (_monitor != nullptr) {
        _monitor->SetStatus(E_FAIL);
        Helpers::PushError(*_monitor, TYNUnicodeString(), "Aborting");
        _monitor->EndTransfer();
        _monitor->Release();
        _monitor = nullptr;
    }
    if (_ownsClient && _client != nullptr) delete _client;
    _client = nullptr;
    _sink = nullptr;
}

long TYNPLXHttpAsyncObject::SendCallBack(int index, TYNHttpAsyncSendInfo* info) {
    (void)index;
    (void)info;
    return E_NOTIMPL;
}

long TYNPLXHttpAsyncObject::HeaderCallBack(int index, void* info) {
    (void)index;
    (void)info;
    return E_NOTIMPL;
}

void TYNPLXHttpAsyncObject::Forget() {
    if (_monitor == nullptr) return;
    _monitor->Release();
    _monitor = nullptr;
}

TYNHttpAsyncClient* TYNPLXHttpAsyncObject::DetachClient() {
    TYNHttpAsyncClient* client = _client;
    _client = nullptr;
    return client;
}

long TYNPLXHttpAsyncObject::_push(const TYNUnicodeString& message) {
    if (_monitor != nullptr) Helpers::PushError(*_monitor, TYNUnicodeString(), message);
    return 0;
}

long TYNPLXHttpAsyncObject::ReceiveCallBack(int index, TYNHttpAsyncReceiveInfo* info) {
    (void)index;
    if (_statistics) _statistics->ReadEnd();
    if (_mutex != nullptr) {
        // Only the first block finds the mutex: it waits until the sender's SendRequest returned.
        _mutex->Lock();
        delete _mutex;
        _mutex = nullptr;
    }
    unsigned char done = 0;
    const long status = ReceiveCallBackInternal(info, done);
    if (TYNFailed(status) || done) clean(status);
    freeBlock(info);
    if (_statistics) _statistics->ReadStart();
    return status;
}

long TYNPLXHttpAsyncObject::ReceiveCallBackInternal(TYNHttpAsyncReceiveInfo* info, unsigned char& done) {
    if (_monitor == nullptr) return E_FAIL;
    if (info == nullptr) {
        _push(_name + " : TYNPLXHttpAsyncObject::ReceiveCallBack called with an NULL TYNHttpAsyncReceiveInfo");
        return E_INVALIDARG;
    }
    if (info->status < 0) {
        _push(_name + " : TYNPLXHttpAsyncObject::ReceiveCallBack called with an Error");
        // The transport's reason in words ("Transfer timed out: ...") follows on a line of its own.
        const std::string reason = TYNTakeFailureReason();
        if (!reason.empty()) _push(_name + " : " + TYNUnicodeString(reason.c_str()));
        return info->status;
    }
    if (_headersPending) {
        char* headerBuffer = nullptr;
        const long initialised = init(&headerBuffer);
        _headersPending = 0;
        std::free(headerBuffer);
        // The headers are read: the rest of the body still arrives through this object.
        if (_ownsClient && _client != nullptr) {
            delete _client;
            _client = nullptr;
        }
        if (TYNFailed(initialised)) return initialised;
    }
    if (info->count == 0) {
        PLX_TRACE_INFO("TYNPLXHttpAsyncObject::ReceiveCallBack %s : Nothing left to write leaving ...", UTF8(_name));
        done = 1;
    }
    if (_errorBody) {
        // Every block of an error body becomes one message; the transfer then fails.
        TYNUnicodeString text;
        if (text.BuildFromUTF8(info->data != nullptr ? info->data : "", info->data != nullptr ? info->count : 0) >= 0)
            _push(_name + " : " + text);
        return done ? E_FAIL : 0;
    }
    return _deliver(info->data, info->count, done);
}

// Hands one block (or the end of the body) to the manager, decompressing first when needed.
long TYNPLXHttpAsyncObject::_deliver(char* data, uint64_t length, unsigned char done) {
    if (_zstdEncoded && _decompressor == nullptr) {
        _push(_name + " : Failed to feed zstd decompress");
        return E_FAIL;
    }
    if (_manager == nullptr) return E_FAIL;
    if (_decompressor == nullptr) return _manager->read(data, static_cast<unsigned int>(length));

    long status = 0;
    if (length > 0) {
        const long fed = _decompressor->SetInput(data, length);
        if (TYNFailed(fed)) {
            _push(_name + " : Failed to feed zstd decompress");
            return fed;
        }
        for (;;) {
            char* output = nullptr;
            uint64_t produced = 0;
            const long step = _decompressor->DecompressNext(output, produced);
            if (TYNFailed(step)) {
                std::printf("%ld\r\n", step);
                _push(_name + " : Failed to process zstd decompress");
                return step;
            }
            // A read of length 0 would end the body: only real output goes to the manager.
            if (produced > 0) {
                status = _manager->read(output, static_cast<unsigned int>(produced));
                if (TYNFailed(status)) return status;
            }
            if (step != S_FALSE) break;
        }
    }
    if (!done) return status;

    // End of the body: what the decompression stream still holds comes out first.
    for (;;) {
        char* output = nullptr;
        uint64_t produced = 0;
        const long drained = _decompressor->Drain(output, produced);
        if (TYNFailed(drained)) {
            std::printf("%ld\r\n", drained);
            _push(_name + " : Failed to process zstd decompress");
            return drained;
        }
        if (produced == 0) break;
        status = _manager->read(output, static_cast<unsigned int>(produced));
        if (TYNFailed(status)) return status;
    }
    return _manager->read(nullptr, 0);
}

long TYNPLXHttpAsyncObject::GetResponseHeaders(TYNHttpAsyncClient& client, char*& buffer, uint64_t* length,
                                               uint64_t* index, unsigned long level, const char* name,
                                               unsigned char required) {
    std::free(buffer);
    buffer = nullptr;
    if (length) *length = 0;
    if (index) *index = 0;
    long result = client.GetResponseHeaders(buffer, length, index, level, name);
    if (TYNSucceeded(result) && buffer == nullptr) result = E_FAIL;
    return TYNFailed(result) ? _missingHeader(result, name, required) : result;
}

long TYNPLXHttpAsyncObject::_missingHeader(long result, const char* name, unsigned char required) {
    if (required) _push(_name + "pHttpAsyncClient->GetResponseHeaders Failed for header: " + (name ? name : ""));
    return result;
}

long TYNPLXHttpAsyncObject::init(char** headerBuffer) {
    if (_monitor == nullptr) return E_FAIL;
    if (_client == nullptr) {
        _push(_name + " : HttpClient is NULL");
        return E_FAIL;
    }
    if (_sink == nullptr) {
        _push(_name + " : TYNTSOutputStreamSource is NULL");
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

    long result = GetResponseHeaders(*_client, buffer, &length, &index, TYN_HTTP_QUERY_STATUS_CODE, nullptr, 1);
    if (TYNFailed(result)) return result;
    const TYNUnicodeString statusText(std::string_view(buffer, length));
    PLX_TRACE_INFO("TYNPLXHttpAsyncObject::init %s : PLXClient Server reply status code %s", UTF8(_name), buffer);
    if (!rawEquals(buffer, length, "200")) {
        _push(_name + " : Bad reply status : Code " + statusText);
        _errorBody = 1;
        return 0;
    }

    TYNUnicodeString text;
    result = GetResponseHeaders(*_client, buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "__file_count__: ", 1);
    if (TYNFailed(result)) return result;
    if (TYNFailed(Helpers::BuildTYNUnicodeStringFromUTF8(*_monitor, _name, text, "__file_count__: ", buffer, length)))
        return E_FAIL;
    const int fileCount = parseFileCount(text);

    result = GetResponseHeaders(*_client, buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "__total_bytes__: ", 1);
    if (TYNFailed(result)) return result;
    text.Empty();
    if (TYNFailed(Helpers::BuildTYNUnicodeStringFromUTF8(*_monitor, _name, text, "__total_bytes__: ", buffer, length)))
        return E_FAIL;
    uint64_t totalBytes = 0;
    if (TYNFailed(Helpers::ConvertTYNUToNum(*_monitor, _name, text, &totalBytes))) return E_FAIL;
    PLX_TRACE_INFO("TYNPLXHttpAsyncObject::init %s : content-length %s", UTF8(_name), UTF8(text));
    _monitor->StartTransfer(totalBytes, fileCount);

    result = GetResponseHeaders(*_client, buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "Content-Encoding: ", 0);
    if (TYNSucceeded(result) && length > 0) {
        TYNUnicodeString encoding;
        if (TYNFailed(Helpers::BuildTYNUnicodeStringFromUTF8(*_monitor, _name, encoding, "Content-Encoding: ", buffer,
                                                             length)))
            return E_FAIL;
        if (encoding.Contains("zstd")) {
            _zstdEncoded = 1;
            // Without the zstd library the body cannot be decoded; the first block says so.
            if (TYNPLXZstdAvailable()) _decompressor = new (std::nothrow) TYNPLXZstdDecompressor();
        }
    }

    result = GetResponseHeaders(*_client, buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "Content-Type: ", 0);
    if (TYNFailed(result) || length == 0)
        result = GetResponseHeaders(*_client, buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "Content-type: ", 1);
    if (TYNFailed(result)) return result;
    TYNUnicodeString contentType;
    if (TYNFailed(
            Helpers::BuildTYNUnicodeStringFromUTF8(*_monitor, _name, contentType, "Content-type: ", buffer, length)))
        return E_FAIL;

    unsigned char zip = 0;
    if (contentType.Contains("multipart/mixed")) {
        result = _initMultipart(contentType);
    } else {
        result = _initSinglePart(buffer, totalBytes);
        zip = _zipBody;
    }
    if (TYNFailed(result)) return result;

    if (_statistics) {
        _statistics->setSize(zip ? TYNPLXMonopartManagerAsync::kUnknownLength : totalBytes);
        _statistics->setCount(static_cast<uint64_t>(fileCount < 0 ? 0 : fileCount));
        _statistics->setZip(zip);
    }
    return 0;
}

long TYNPLXHttpAsyncObject::_initMultipart(TYNUnicodeString& contentType) {
    PLX_TRACE_INFO("TYNPLXHttpAsyncObject::init %s : multipart-mixed content type, non zip checkout", UTF8(_name));
    const long at = contentType.SearchSubString("boundary=", 0, TYNUnicodeString::SearchForward);
    if (at < 0 || at + 9 >= contentType.Length()) {
        _push(_name + " : bad content type header no boundary");
        return E_FAIL;
    }
    // Taken verbatim: no unquoting, no further parameters removed.
    TYNUnicodeString boundary = "--" + contentType.SubString(at + 9);
    _manager = new TYNPLXMultipartMixedManagerAsync(_sink, boundary, _monitor, _checksum, _name, _statistics);
    return 0;
}

long TYNPLXHttpAsyncObject::_initSinglePart(char*& buffer, uint64_t totalBytes) {
    uint64_t length = 0;
    uint64_t index = 0;
    long result = GetResponseHeaders(*_client, buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "Content-Disposition: ", 0);
    if (TYNFailed(result) || length == 0)
        result = GetResponseHeaders(*_client, buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "content-disposition: ", 1);
    if (TYNFailed(result)) return result;
    TYNUnicodeString disposition;
    if (TYNFailed(Helpers::BuildTYNUnicodeStringFromUTF8(*_monitor, _name, disposition, "Content-Disposition: ",
                                                         buffer, length)))
        return E_FAIL;

    // The name lies between the quote behind filename= and the quote that closes the value; a
    // value without both quotes, or with nothing between them, names no file.
    const long at = disposition.SearchSubString("filename=", 0, TYNUnicodeString::SearchForward);
    const long first = at + 10;
    const long last = disposition.Length() - 1;
    if (at < 0 || first > last || disposition[at + 9] != u'"' || disposition[last] != u'"') {
        _push(_name + " : bad content disposition header no filename=");
        return E_FAIL;
    }
    TYNUnicodeString fileName = disposition.SubString(first, last - first);
    _monitor->StartFile(fileName, totalBytes);

    result = GetResponseHeaders(*_client, buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "__plx_server_zip__: ", 0);
    _zipBody = TYNSucceeded(result) && rawEquals(buffer, length, "true") ? 1 : 0;
    uint64_t expectedLength = totalBytes;
    TYNUnicodeString corelationId;
    if (_zipBody) {
        PLX_TRACE_INFO("TYNPLXHttpAsyncObject::init %s :  zipped Checkout", UTF8(_name));
        _checksum = 0;
        expectedLength = TYNPLXMonopartManagerAsync::kUnknownLength;
    } else {
        result = GetResponseHeaders(*_client, buffer, &length, &index, TYN_HTTP_QUERY_CUSTOM, "X-CorelationID: ", 0);
        if (TYNSucceeded(result) && length > 0 &&
            TYNFailed(Helpers::BuildTYNUnicodeStringFromUTF8(*_monitor, _name, corelationId, "X-CorelationID: ",
                                                             buffer, length)))
            return E_FAIL;
    }

    TYNILockBytes2* store = nullptr;
    long answer = E_NOTIMPL;
    if (!corelationId.IsEmpty()) answer = _sink->getCorelatedOutStream(store, corelationId);
    if (corelationId.IsEmpty() || answer == E_NOTIMPL) {
        if (store != nullptr) store->Release();
        store = nullptr;
        answer = _sink->getOutStream(store, fileName, _zipBody);
    }
    if (TYNFailed(answer) || store == nullptr) {
        _monitor->SetStatus(answer);
        _push(_name + " : Invalid return from OutputStreamSource->getOutStream");
        if (store != nullptr) store->Release();
        return TYNFailed(answer) ? answer : E_FAIL;
    }
    if (_checksum) store = new MD5ILockBytes(store);

    if (_statistics) _statistics->WriteStart();
    const long opened = store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr);
    if (_statistics) _statistics->WriteEnd();
    if (TYNFailed(opened)) {
        _push(_name + " : Invalid OutputStreamSource Open Write failed !!");
        store->Release();
        return opened;
    }
    _manager = new TYNPLXMonopartManagerAsync(expectedLength, fileName, store, _monitor, _checksum, _name, _zipBody,
                                              _statistics);
    return 0;
}

long TYNPLXHttpAsyncObject::clean(long status) {
    delete _manager;
    _manager = nullptr;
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
    if (_ownsClient && _client != nullptr) {
        delete _client;
        _client = nullptr;
    }
    return 0;
}
