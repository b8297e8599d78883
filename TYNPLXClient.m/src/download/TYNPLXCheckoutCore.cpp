// The check-out core: status and headers, decoder, body manager, blocks, final status.
#include "TYNPLXCheckoutCore.h"

#include "MD5ILockBytes.h"
#include "TYNPLXBodyManagerHelpers.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXMonopartManagerAsync.h"
#include "TYNPLXMultipartMixedManagerAsync.h"
#include "TYNSystem.h"
#include "client/TYNPLXClientDurability.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

namespace Helpers = TYNPLXBodyManagerHelpers;

// The required flag of a header lookup: a missing required header is reported by name.
constexpr unsigned char kRequired = 1;
constexpr unsigned char kOptional = 0;

constexpr char kBoundaryParameter[] = "boundary=";
constexpr long kBoundaryParameterLength = sizeof kBoundaryParameter - 1;

// The match is exact in length and bytes: "200" does not match "200 ", and "TRUE" does not match
// "true". A null buffer matches nothing.
bool rawEquals(const char* buffer, uint64_t length, const char* text) {
    const size_t n = std::strlen(text);
    return buffer != nullptr && length == n && std::memcmp(buffer, text, n) == 0;
}

// The most a body that carries totalBytes bytes of fileCount files may decode to: the files, what
// frames each of them (part headers, checksum parts, zip headers: far below 64 KiB a file) and a
// thousandth for a zip archive's deflate blocks that could not shrink. Never less than the
// files themselves, whatever the numbers.
uint64_t longestBody(uint64_t totalBytes, int fileCount) {
    constexpr uint64_t kFramingPerFile = 65536;
    const uint64_t files = static_cast<uint64_t>(fileCount > 0 ? fileCount : 0) + 1;
    const uint64_t framing = files * kFramingPerFile + totalBytes / 1024;
    return totalBytes > UINT64_MAX - framing ? UINT64_MAX : totalBytes + framing;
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
      _transportDecodes(transportDecodes), _directories(TYNPLXDurableCommits()) {
    if (_monitor != nullptr)
        _monitor->AddRef();
}

TYNPLXCheckoutCore::~TYNPLXCheckoutCore() {
    delete _manager;
    _manager = nullptr;
    _directories.SyncAll(); // files committed before the abort stay delivered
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

// A zipped body never waits, because _initSinglePart clears _checksum for it. _bodyBytes counts
// bytes as received, before decoding.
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
    // The managers commit while they take the block: their directories wait for the end.
    const TYNDirectorySync::Scope commits(&_directories);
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
    HeaderReader reader{headers, buffer};

    long result = _readStatus(reader);
    if (TYNFailed(result) || _errorBody)
        return result;
    int fileCount = 0;
    uint64_t totalBytes = 0;
    result = _startTransfer(reader, fileCount, totalBytes);
    if (TYNFailed(result))
        return result;
    result = _chooseDecoder(reader);
    if (TYNFailed(result))
        return result;
    result = _chooseManager(reader, totalBytes);
    if (TYNFailed(result))
        return result;
    _decoder->limitOutput(totalBytes, longestBody(totalBytes, fileCount));

    if (_statistics) {
        _statistics->setSize(_zipBody ? TYNPLXMonopartManagerAsync::kUnknownLength : totalBytes);
        _statistics->setCount(static_cast<uint64_t>(fileCount < 0 ? 0 : fileCount));
        _statistics->setZip(_zipBody);
    }
    return 0;
}

long TYNPLXCheckoutCore::HeaderReader::find(unsigned long level, const char* name, unsigned char required) {
    return headers.lookup(buffer, &length, &index, level, name, required);
}

long TYNPLXCheckoutCore::_readHeader(HeaderReader& reader, const char* name, TYNUnicodeString& value) {
    const long found = reader.find(TYN_HTTP_QUERY_CUSTOM, name, kRequired);
    if (TYNFailed(found))
        return found;
    return _convert(reader, name, value);
}

long TYNPLXCheckoutCore::_readOptionalHeader(HeaderReader& reader, const char* name,
                                             TYNUnicodeString& value) {
    const long found = reader.find(TYN_HTTP_QUERY_CUSTOM, name, kOptional);
    if (TYNFailed(found) || reader.length == 0)
        return 0;
    return _convert(reader, name, value);
}

long TYNPLXCheckoutCore::_convert(const HeaderReader& reader, const char* what, TYNUnicodeString& value) {
    return Helpers::BuildFromUTF8(*_monitor, _name, value, what, reader.buffer, reader.length);
}

// Anything but "200" makes the body an error text.
long TYNPLXCheckoutCore::_readStatus(HeaderReader& reader) {
    const long result = reader.find(TYN_HTTP_QUERY_STATUS_CODE, nullptr, kRequired);
    if (TYNFailed(result))
        return result;
    PLX_TRACE_INFO("TYNPLXHttpAsyncObject::init %s : PLXClient Server reply status code %s", UTF8(_name),
                   reader.buffer);
    if (!rawEquals(reader.buffer, reader.length, "200")) {
        const TYNUnicodeString statusText(std::string_view(reader.buffer, reader.length));
        pushPlain(_name + " : Bad reply status : Code " + statusText);
        _errorBody = 1;
    }
    return 0;
}

// The file count and the total bytes of the body's files, which start the transfer.
long TYNPLXCheckoutCore::_startTransfer(HeaderReader& reader, int& fileCount, uint64_t& totalBytes) {
    TYNUnicodeString text;
    long result = _readHeader(reader, "__file_count__: ", text);
    if (TYNFailed(result))
        return result;
    fileCount = parseFileCount(text);

    text.Empty();
    result = _readHeader(reader, "__total_bytes__: ", text);
    if (TYNFailed(result))
        return result;
    if (TYNFailed(Helpers::ParseLength(*_monitor, _name, text, &totalBytes)))
        return E_FAIL;
    PLX_TRACE_INFO("TYNPLXHttpAsyncObject::init %s : content-length %s", UTF8(_name), UTF8(text));
    _monitor->StartTransfer(totalBytes, fileCount);
    return 0;
}

// The decoder: from the table by Content-Encoding, identity when the transport decoded.
long TYNPLXCheckoutCore::_chooseDecoder(HeaderReader& reader) {
    TYNUnicodeString encoding;
    const long found = reader.find(TYN_HTTP_QUERY_CUSTOM, "Content-Encoding: ", kOptional);
    if (!_transportDecodes && TYNSucceeded(found) && reader.length > 0 &&
        TYNFailed(_convert(reader, "Content-Encoding: ", encoding)))
        return E_FAIL;
    _decoder = TYNPLXContentDecoder::forEncoding(encoding);
    if (_decoder == nullptr) {
        pushPlain(_name + " : Unsupported content encoding " + encoding);
        return E_FAIL;
    }
    return 0;
}

// The body manager by Content-Type. The transport matches header names without regard to case,
// so one lookup finds the header however the server spells it; the name is spelt as the message
// about a missing content type has it.
long TYNPLXCheckoutCore::_chooseManager(HeaderReader& reader, uint64_t totalBytes) {
    TYNUnicodeString contentType;
    const long result = _readHeader(reader, "Content-type: ", contentType);
    if (TYNFailed(result))
        return result;
    if (contentType.Contains("multipart/mixed"))
        return _initMultipart(contentType);
    return _initSinglePart(reader, totalBytes);
}

long TYNPLXCheckoutCore::_initMultipart(TYNUnicodeString& contentType) {
    PLX_TRACE_INFO("TYNPLXCheckoutCore::init %s : multipart-mixed content type, non zip checkout",
                   UTF8(_name));
    const long at = contentType.SearchSubString(kBoundaryParameter, 0, TYNUnicodeString::SearchForward);
    const long first = at + kBoundaryParameterLength;
    if (at < 0 || first >= contentType.Length()) {
        pushPlain(_name + " : bad content type header no boundary");
        return E_FAIL;
    }
    // Taken verbatim: no unquoting, no further parameters removed.
    TYNUnicodeString boundary = "--" + contentType.SubString(first);
    _manager = new (std::nothrow)
        TYNPLXMultipartMixedManagerAsync(_sink, boundary, _monitor, _checksum, _name, _statistics);
    return _manager != nullptr ? 0 : E_OUTOFMEMORY;
}

long TYNPLXCheckoutCore::_initSinglePart(HeaderReader& reader, uint64_t totalBytes) {
    TYNUnicodeString fileName;
    long result = _readFileName(reader, fileName);
    if (TYNFailed(result))
        return result;
    _monitor->StartFile(fileName, totalBytes);

    TYNUnicodeString corelationId;
    result = _readZipMarkOrCorelationId(reader, corelationId);
    if (TYNFailed(result))
        return result;
    TYNILockBytes2* store = nullptr;
    result = _openStore(fileName, corelationId, store);
    if (TYNFailed(result))
        return result;

    if (_statistics)
        _statistics->WriteStart();
    const long opened = store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr);
    if (_statistics)
        _statistics->WriteEnd();
    // From here on the manager holds the store, also when the open failed: it discards what
    // the store began.
    const uint64_t expectedLength = _zipBody ? TYNPLXMonopartManagerAsync::kUnknownLength : totalBytes;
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

// The name lies between the quote that opens it behind filename= and the quote that closes the
// value; a value without both quotes names no file, and an empty name between them is passed on
// to the sink as it is. The header is looked up once, however the server spells its name (see
// _chooseManager); the name is spelt as the message about a missing header has it.
long TYNPLXCheckoutCore::_readFileName(HeaderReader& reader, TYNUnicodeString& fileName) {
    const long found = reader.find(TYN_HTTP_QUERY_CUSTOM, "content-disposition: ", kRequired);
    if (TYNFailed(found))
        return found;
    TYNUnicodeString disposition;
    if (TYNFailed(_convert(reader, "Content-Disposition: ", disposition)))
        return E_FAIL;
    const long at = disposition.SearchSubString("filename=", 0, TYNUnicodeString::SearchForward);
    const long first = at + Helpers::kFileNameOpeningLength;
    const long last = disposition.Length() - 1;
    if (at < 0 || first > last || disposition[first - 1] != u'"' || disposition[last] != u'"') {
        pushPlain(_name + " : bad content disposition header no filename=");
        return E_FAIL;
    }
    fileName = disposition.SubString(first, last - first);
    return 0;
}

// A zip archive of all files carries no checksums and has no known length; any other single
// file may name its correlation id.
long TYNPLXCheckoutCore::_readZipMarkOrCorelationId(HeaderReader& reader, TYNUnicodeString& corelationId) {
    const long found = reader.find(TYN_HTTP_QUERY_CUSTOM, "__plx_server_zip__: ", kOptional);
    _zipBody = TYNSucceeded(found) && rawEquals(reader.buffer, reader.length, "true") ? 1 : 0;
    if (!_zipBody)
        return _readOptionalHeader(reader, "X-CorelationID: ", corelationId);
    PLX_TRACE_INFO("TYNPLXHttpAsyncObject::init %s :  zipped Checkout", UTF8(_name));
    _checksum = 0;
    return 0;
}

// The target's store from the sink, wrapped for the digest when the body carries checksums.
long TYNPLXCheckoutCore::_openStore(const TYNUnicodeString& fileName, const TYNUnicodeString& corelationId,
                                    TYNILockBytes2*& store) {
    const long answer = Helpers::OpenTargetStore(*_sink, corelationId, fileName, _zipBody, store);
    if (TYNFailed(answer) || store == nullptr) {
        _monitor->SetStatus(answer);
        pushPlain(_name + " : Invalid return from OutputStreamSource->getOutStream");
        return TYNFailed(answer) ? answer : E_FAIL;
    }
    if (!_checksum)
        return 0;
    auto* wrapped = new (std::nothrow) MD5ILockBytes(store);
    if (wrapped == nullptr) {
        store->Release();
        store = nullptr;
        return E_OUTOFMEMORY;
    }
    store = wrapped;
    _keepDigest(wrapped);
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
    // One sync per directory after its last rename, before the caller hears of the end.
    _directories.SyncAll();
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
