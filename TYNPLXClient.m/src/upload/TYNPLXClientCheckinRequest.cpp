// Check-in request building: the boundary, the request headers, the form-field block, one part
// header per stream, the closing delimiter, the exact Content-Length, the choice between a
// fixed-length and a chunked upload, and the streamer that will write the body.
#include "TYNPLXClient.h"

#include "TYNHttpClient.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXClientHttpStreamer.h"
#include "client/TYNPLXClientHeaderLines.h"

#include <cinttypes>
#include <cstdlib>
#include <new>

namespace {

// The largest body sent with a fixed Content-Length; anything longer goes out chunked.
constexpr uint64_t kLargestFixedLengthBody = 0x79999999ull; // 2,040,109,465

// "{MD5}" followed by 32 hexadecimal digits.
constexpr const char* kChecksumTag = "{MD5}";
constexpr long kChecksumTagLength = 5;
constexpr long kChecksumTextLength = kChecksumTagLength + 32;
constexpr const char* kFooterChecksumExample = "{MD5}00000000000000000000000000000000";

bool isHexDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The only checksum text whose footer has the size counted in the Content-Length (and the only
// one the server can compare).
bool isChecksumText(const TYNUnicodeString& text) {
    if (text.Length() != kChecksumTextLength || !text.StartsWith(kChecksumTag))
        return false;
    for (long k = kChecksumTagLength; k < text.Length(); ++k)
        if (!isHexDigit(text[k]))
            return false;
    return true;
}

// The header array has one entry per stream, and at least one: a zip body's header.
unsigned int headerSlots(unsigned int streamCount) {
    return streamCount > 0 ? streamCount : 1;
}

TYNUnicodeString indexed(const char* suffix, unsigned int i) {
    return TYNUnicodeString::Format("%s%s%u", kPLXFieldPrefix, suffix, i);
}

TYNUnicodeString contentTypeLine(bool zip, const TYNUnicodeString& boundary) {
    return TYNUnicodeString(kContentTypePrefix) +
           (zip ? "multipart/x-form-data-zip; boundary=" : "multipart/form-data; boundary=") + boundary +
           "\r\n";
}

TYNUnicodeString fileHeaderText(const TYNUnicodeString& boundary, const TYNUnicodeString& name) {
    return "--" + boundary + "\r\n" + kFormDataDisposition + "fileData\"; filename=\"" + name + "\"\r\n" +
           kContentTypePrefix + "application/octet-stream\r\n\r\n";
}

TYNUnicodeString zipHeaderText(const TYNUnicodeString& boundary) {
    return "--" + boundary + "\r\n" + kFormDataDisposition + kPLXFieldPrefix + "zipStream" + "\"\r\n" +
           "\r\n" + "true\r\n" + "--" + boundary + "\r\n" + kFormDataDisposition +
           "fileData\"; filename=\"vqzip\"\r\n" + kContentTypePrefix + "application/zip\r\n\r\n";
}

// Size of one checksum footer part with this boundary.
long footerLength(const TYNUnicodeString& boundary, uint64_t& length) {
    char* footer = nullptr;
    long result =
        TYNPLXClientHttpStreamer::_BuildChecksumFooter(boundary, kFooterChecksumExample, footer, length);
    delete[] footer;
    return result;
}

void describeUpload(TYNPLXClientTracing& statistics, uint64_t total, unsigned int streamCount, bool packed) {
    statistics.setSize(total);
    statistics.setCount(streamCount);
    statistics.setZip(packed ? 1 : 0);
}

long addZstdEncoding(TYNHttpClient& client, const TYNUnicodeString& cookie) {
    const int added = client.AddRequestHeaders(kZstdContentEncodingLine, TYN_HTTP_ADDREQ_FLAG_COALESCE);
    if (added != 0)
        return TYNPLXClientErrors::addErrorMsg(added, cookie,
                                               "Adding content encoding to request header failed!");
    return S_OK;
}

// A body goes out with a fixed Content-Length only when it is neither zipped nor compressed and
// not too long.
unsigned char chunkedUpload(uint64_t contentLength, bool packed) {
    const unsigned char chunked = (contentLength <= kLargestFixedLengthBody && !packed) ? 0 : 1;
    TYNPLXClientTracing::PLXprint("INFO", chunked
                                              ? "TYNPLXClient::_buildCheckinRequest PLX Client: CHUNK ON"
                                              : "TYNPLXClient::_buildCheckinRequest PLX Client: CHUNK OFF");
    return chunked;
}

// Form fields the server needs, behind the caller's own: the job ticket (unless the caller gave
// one), every correlation ID, every format and, for a zip body, every stream name.
void appendServerFields(TYNListValTYNUnicodeString& names, TYNListValTYNUnicodeString& values,
                        const TYNUnicodeString& jobTicket, TYNInputStreamSource& source,
                        unsigned int streamCount, bool zip) {
    const TYNUnicodeString jobTicketName = TYNUnicodeString(kPLXFieldPrefix) + "jobTicket";
    if (names.Locate(jobTicketName) == 0) {
        names.Append(jobTicketName);
        values.Append(jobTicket);
    }
    using Getter = long (TYNInputStreamSource::*)(int, TYNUnicodeString&);
    const auto appendEach = [&](const char* suffix, Getter get) {
        for (unsigned int i = 0; i < streamCount; ++i) {
            TYNUnicodeString value;
            if ((source.*get)(static_cast<int>(i), value) == S_OK) {
                names.Append(indexed(suffix, i));
                values.Append(value);
            }
        }
    };
    appendEach("corelation_", &TYNInputStreamSource::getStreamCorelationID);
    appendEach("format_", &TYNInputStreamSource::getStreamFormat);
    if (zip)
        appendEach("filename_", &TYNInputStreamSource::getStreamName);
}

// A checksum that the streamer would put into the footer as it is: anything but the standard
// text would change the body length announced, so it is refused before a byte is sent.
long refuseSuppliedChecksum(TYNInputStreamSource& source, unsigned int i, const TYNUnicodeString& name,
                            const TYNUnicodeString& cookie) {
    TYNUnicodeString supplied;
    const long answer = source.getStreamChecksum(static_cast<int>(i), supplied);
    if (!TYNPLXClientHttpStreamer::_UsesSuppliedChecksum(answer, supplied) || isChecksumText(supplied))
        return S_OK;
    return TYNPLXClientErrors::addErrorMsg(E_INVALIDARG, cookie,
                                           "Invalid checksum \"" + supplied + "\" for stream " + name +
                                               ": expected {MD5} followed by 32 hexadecimal digits");
}

// The header array and one part header per stream in it (a zip body has the one of its
// archive), their total length into headersLength.
long buildPartHeaders(TYNInputStreamSource& source, const TYNUnicodeString& boundary,
                      unsigned int streamCount, bool zip, bool checksum, const TYNUnicodeString& cookie,
                      char**& fileHeaders, uint64_t& headersLength) {
    headersLength = 0;
    fileHeaders = new (std::nothrow) char*[headerSlots(streamCount)]();
    if (!fileHeaders)
        return TYNPLXClientErrors::addErrorMsg(E_OUTOFMEMORY, cookie, "File header array allocation failed");
    if (zip) {
        const long result = zipHeaderText(boundary).ConvertToUTF8(fileHeaders[0], headersLength);
        if (TYNFailed(result))
            return TYNPLXClientErrors::addErrorMsg(result, cookie, "Zip part header failed");
        return result;
    }
    long result = S_OK;
    for (unsigned int i = 0; i < streamCount; ++i) {
        TYNUnicodeString name;
        result = source.getStreamName(static_cast<int>(i), name);
        if (TYNFailed(result))
            return TYNPLXClientErrors::addErrorMsg(
                result, cookie, TYNUnicodeString::Format("Stream %u : getStreamName failed", i));
        if (checksum) {
            result = refuseSuppliedChecksum(source, i, name, cookie);
            if (TYNFailed(result))
                return result;
        }
        uint64_t length = 0;
        result = fileHeaderText(boundary, name).ConvertToUTF8(fileHeaders[i], length);
        if (TYNFailed(result))
            return TYNPLXClientErrors::addErrorMsg(result, cookie, "File part header failed");
        headersLength += length;
    }
    return result;
}

// The exact body length: per stream its CR LF (and footer), the form block, the part headers, the
// closing delimiter and the streams' bytes.
long announcedLength(const TYNUnicodeString& boundary, unsigned int streamCount, bool checksum,
                     uint64_t fixedLength, const TYNUnicodeString& cookie, uint64_t& contentLength) {
    contentLength = 2ull * streamCount + fixedLength;
    long result = S_OK;
    if (checksum) {
        // The real footer size: 112 bytes for the usual 12-character boundary.
        uint64_t footer = 0;
        result = footerLength(boundary, footer);
        if (TYNFailed(result))
            return TYNPLXClientErrors::addErrorMsg(result, cookie, "Checksum footer failed");
        contentLength += footer * streamCount;
    }
    TYNPLXClientTracing::PLXprint(
        "INFO", "TYNPLXClient::_buildCheckinRequest TYNPLXClient uploading %" PRIu64 " bytes", contentLength);
    return result;
}

} // namespace

long TYNPLXClient::_getFormField(const TYNListValTYNUnicodeString& names,
                                 const TYNListValTYNUnicodeString& values, const TYNUnicodeString& boundary,
                                 char*& block, uint64_t& length) {
    block = nullptr;
    length = 0;
    if (names.Size() != values.Size())
        return E_INVALIDARG;

    const TYNUnicodeString separator = "--" + boundary + "\r\n";
    TYNUnicodeString text;
    for (int k = 1; k <= names.Size(); ++k) {
        text += separator;
        text += kFormDataDisposition;
        text += names[k];
        text += "\"";
        text += "\r\n";
        text += "\r\n";
        text += values[k];
        text += "\r\n";
    }
    return text.ConvertToUTF8(block, length);
}

long TYNPLXClient::_buildCheckinRequest(
    const TYNUnicodeString& jobTicket, const TYNUnicodeString& url, const TYNUnicodeString& cookie,
    TYNUnicodeString& boundary, TYNUnicodeString& closingBoundary, TYNListValTYNUnicodeString& names,
    TYNListValTYNUnicodeString& values, char*& formFields, uint64_t& formFieldsLength, char**& fileHeaders,
    unsigned int streamCount, unsigned char& chunked, uint64_t& contentLength, TYNInputStreamSource& source,
    char*& closingBoundaryBytes, TYNPLXClientHttpStreamer*& streamer, TYNIPLXClientMonitor* monitor,
    TYNHttpClient*& client, unsigned char networkChecksum, StreamHandler handler,
    TYNPLXClientTracing* statistics, unsigned char zstd) {
    PLX_TRACE_INFO("TYNPLXClient::_buildCheckinRequest entering");

    boundary = _getBoundary();
    closingBoundary = "--" + boundary + "--\r\n";
    PLX_TRACE_INFO("TYNPLXClient::_buildCheckinRequest _getBoundary done : %s", UTF8(boundary));

    const bool zip = handler == StreamHandlerZip && !zstd;
    uint64_t total = 0;
    long result = source.getISSBytesCount(total);
    if (TYNFailed(result))
        return TYNPLXClientErrors::addErrorMsg(result, cookie,
                                               "Invalid input stream source getISSBytesCount failed");
    // A zip body never carries checksum footers.
    const unsigned char checksum = zip ? 0 : networkChecksum;
    if (statistics)
        describeUpload(*statistics, total, streamCount, zip || zstd);
    result = _newHTTPClient(client, cookie, false);
    if (TYNFailed(result))
        return result;
    result = _initHTTPClient(*client, url, cookie, contentTypeLine(zip, boundary),
                             checksum ? kCheckinChecksumLine : nullptr);
    if (TYNFailed(result))
        return result;
    if (zstd) {
        result = addZstdEncoding(*client, cookie);
        if (TYNFailed(result))
            return result;
    }

    appendServerFields(names, values, jobTicket, source, streamCount, zip);
    result = _getFormField(names, values, boundary, formFields, formFieldsLength);
    if (TYNFailed(result))
        return TYNPLXClientErrors::addErrorMsg(result, cookie, "Failed to get form field header !");

    uint64_t headersLength = 0;
    result =
        buildPartHeaders(source, boundary, streamCount, zip, checksum, cookie, fileHeaders, headersLength);
    if (TYNFailed(result))
        return result;
    PLX_TRACE_INFO("TYNPLXClient::_buildCheckinRequest TYNPLXClient total stream size %" PRIu64, total);
    uint64_t closingLength = 0;
    result = closingBoundary.ConvertToUTF8(closingBoundaryBytes, closingLength);
    if (TYNFailed(result))
        return TYNPLXClientErrors::addErrorMsg(result, cookie, "Closing boundary failed");
    result = announcedLength(boundary, streamCount, checksum,
                             formFieldsLength + closingLength + headersLength + total, cookie, contentLength);
    if (TYNFailed(result))
        return result;

    chunked = chunkedUpload(contentLength, zip || zstd);
    streamer = new (std::nothrow)
        TYNPLXClientHttpStreamer(fileHeaders, static_cast<int>(streamCount), formFields, formFieldsLength,
                                 closingBoundaryBytes, cookie, &source, chunked, contentLength, boundary,
                                 monitor, source.isFileWriteLock(), checksum, zip ? 1 : 0, statistics, zstd);
    if (!streamer)
        return TYNPLXClientErrors::addErrorMsg(E_OUTOFMEMORY, cookie, "new TYNPLXClientHttpStreamer failed");

    PLX_TRACE_INFO("TYNPLXClient::_buildCheckinRequest exiting");
    return result;
}

long TYNPLXClient::_cleanupCheckinRequest(char*& formFields, uint64_t& formFieldsLength,
                                          char*& closingBoundaryBytes, uint64_t& closingLength,
                                          uint64_t& totalLength, TYNUnicodeString& boundary,
                                          TYNUnicodeString& closingBoundary, TYNUnicodeString& statusText,
                                          unsigned int& streamCount, char**& fileHeaders,
                                          unsigned char& chunked, uint64_t& contentLength,
                                          uint64_t& receiptLength, TYNHttpClient*& client, char*& receipt,
                                          char*& status, TYNPLXClientHttpStreamer*& streamer) {
    delete client;
    client = nullptr;
    delete streamer;
    streamer = nullptr;
    delete[] formFields;
    formFields = nullptr;
    if (fileHeaders) {
        for (unsigned int i = 0; i < headerSlots(streamCount); ++i)
            delete[] fileHeaders[i];
        delete[] fileHeaders;
        fileHeaders = nullptr;
    }
    delete[] closingBoundaryBytes;
    closingBoundaryBytes = nullptr;
    // The transport hands out the receipt and the status text with malloc.
    std::free(receipt);
    receipt = nullptr;
    std::free(status);
    status = nullptr;
    formFieldsLength = closingLength = totalLength = contentLength = receiptLength = 0;
    streamCount = 0;
    chunked = 0;
    boundary.Empty();
    closingBoundary.Empty();
    statusText.Empty();
    return 0;
}
