// Check-in request building: the boundary, the request headers, the form-field block, one part
// header per stream, the closing delimiter, the exact Content-Length, the choice between a
// fixed-length and a chunked upload, and the streamer that will write the body.
#include "TYNPLXClient.h"

#include "TYNHttpClient.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXClientHttpStreamer.h"

#include <cinttypes>
#include <cstdlib>
#include <new>

namespace {

// The largest body sent with a fixed Content-Length; anything longer goes out chunked.
constexpr uint64_t kLargestFixedLengthBody = 0x79999999ull; // 2,040,109,465

constexpr const char* kChecksumHeaderLine = "networkcheckinchecksum: true\r\n";
constexpr const char* kZstdHeaderLine = "Content-Encoding: zstd\r\n";
constexpr const char* kFieldPrefix = "__plx__";

bool isHexDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// "{MD5}" followed by 32 hexadecimal digits: the only checksum text whose footer has the size
// counted in the Content-Length (and the only one the server can compare).
bool isChecksumText(const TYNUnicodeString& text) {
    if (text.Length() != 37 || !text.StartsWith("{MD5}"))
        return false;
    for (long k = 5; k < text.Length(); ++k)
        if (!isHexDigit(text[k]))
            return false;
    return true;
}

// The header array has one entry per stream, and at least one: a zip body's header.
unsigned int headerSlots(unsigned int streamCount) {
    return streamCount > 0 ? streamCount : 1;
}

TYNUnicodeString indexed(const char* suffix, unsigned int i) {
    return TYNUnicodeString::Format("%s%s%u", kFieldPrefix, suffix, i);
}

TYNUnicodeString fileHeaderText(const TYNUnicodeString& boundary, const TYNUnicodeString& name) {
    return "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"fileData\"; filename=\"" +
           name + "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
}

TYNUnicodeString zipHeaderText(const TYNUnicodeString& boundary) {
    return "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"" + kFieldPrefix + "zipStream" +
           "\"\r\n" + "\r\n" + "true\r\n" + "--" + boundary + "\r\n" +
           "Content-Disposition: form-data; name=\"fileData\"; filename=\"vqzip\"\r\n" +
           "Content-Type: application/zip\r\n\r\n";
}

// Size of one checksum footer part with this boundary.
long footerLength(const TYNUnicodeString& boundary, uint64_t& length) {
    char* footer = nullptr;
    long result = TYNPLXClientHttpStreamer::_BuildChecksumFooter(
        boundary, "{MD5}00000000000000000000000000000000", footer, length);
    delete[] footer;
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
        text += "Content-Disposition: form-data; name=\"";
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

    const unsigned char checksum = zip ? 0 : networkChecksum;
    if (statistics) {
        statistics->setSize(total);
        statistics->setCount(streamCount);
        statistics->setZip((zip || zstd) ? 1 : 0);
    }

    const TYNUnicodeString contentType = (zip ? "Content-Type: multipart/x-form-data-zip; boundary="
                                              : "Content-Type: multipart/form-data; boundary=") +
                                         boundary + "\r\n";

    client = new (std::nothrow) TYNHttpClient("Vantorque", 1, 1);
    if (!client)
        return TYNPLXClientErrors::addErrorMsg(E_OUTOFMEMORY, cookie, "new TYNHttpClient failed");
    const unsigned char decoding = 0;
    client->SetOptions(TYN_HTTP_OPTION_DECODING, &decoding, 1);

    result = _initHTTPClient(*client, url, cookie, contentType, checksum ? kChecksumHeaderLine : nullptr);
    if (TYNFailed(result))
        return result;

    if (zstd) {
        int added = client->AddRequestHeaders(kZstdHeaderLine, TYN_HTTP_ADDREQ_FLAG_COALESCE);
        if (added != 0)
            return TYNPLXClientErrors::addErrorMsg(added, cookie,
                                                   "Adding content encoding to request header failed!");
    }

    // Form fields the server needs, behind the caller's own.
    const TYNUnicodeString jobTicketName = TYNUnicodeString(kFieldPrefix) + "jobTicket";
    if (names.Locate(jobTicketName) == 0) {
        names.Append(jobTicketName);
        values.Append(jobTicket);
    }
    for (unsigned int i = 0; i < streamCount; ++i) {
        TYNUnicodeString id;
        if (source.getStreamCorelationID(static_cast<int>(i), id) == S_OK) {
            names.Append(indexed("corelation_", i));
            values.Append(id);
        }
    }
    for (unsigned int i = 0; i < streamCount; ++i) {
        TYNUnicodeString format;
        if (source.getStreamFormat(static_cast<int>(i), format) == S_OK) {
            names.Append(indexed("format_", i));
            values.Append(format);
        }
    }
    if (zip) {
        for (unsigned int i = 0; i < streamCount; ++i) {
            TYNUnicodeString name;
            if (source.getStreamName(static_cast<int>(i), name) == S_OK) {
                names.Append(indexed("filename_", i));
                values.Append(name);
            }
        }
    }

    result = _getFormField(names, values, boundary, formFields, formFieldsLength);
    if (TYNFailed(result))
        return TYNPLXClientErrors::addErrorMsg(result, cookie, "Failed to get form field header !");

    fileHeaders = new (std::nothrow) char*[headerSlots(streamCount)]();
    if (!fileHeaders)
        return TYNPLXClientErrors::addErrorMsg(E_OUTOFMEMORY, cookie, "File header array allocation failed");
    uint64_t headersLength = 0;
    if (zip) {
        uint64_t length = 0;
        result = zipHeaderText(boundary).ConvertToUTF8(fileHeaders[0], length);
        if (TYNFailed(result))
            return TYNPLXClientErrors::addErrorMsg(result, cookie, "Zip part header failed");
        headersLength = length;
    } else {
        for (unsigned int i = 0; i < streamCount; ++i) {
            TYNUnicodeString name;
            result = source.getStreamName(static_cast<int>(i), name);
            if (TYNFailed(result))
                return TYNPLXClientErrors::addErrorMsg(
                    result, cookie, TYNUnicodeString::Format("Stream %u : getStreamName failed", i));
            if (checksum) {
                // A supplied checksum goes into the footer as it is; anything but the standard
                // text would change the body length announced below, so it is refused here,
                // before a byte is sent.
                TYNUnicodeString supplied;
                if (source.getStreamChecksum(static_cast<int>(i), supplied) == S_OK && !supplied.IsEmpty() &&
                    !isChecksumText(supplied))
                    return TYNPLXClientErrors::addErrorMsg(
                        E_INVALIDARG, cookie,
                        "Invalid checksum \"" + supplied + "\" for stream " + name +
                            ": expected {MD5} followed by 32 hexadecimal digits");
            }
            uint64_t length = 0;
            result = fileHeaderText(boundary, name).ConvertToUTF8(fileHeaders[i], length);
            if (TYNFailed(result))
                return TYNPLXClientErrors::addErrorMsg(result, cookie, "File part header failed");
            headersLength += length;
        }
    }
    PLX_TRACE_INFO("TYNPLXClient::_buildCheckinRequest TYNPLXClient total stream size %" PRIu64, total);

    uint64_t closingLength = 0;
    result = closingBoundary.ConvertToUTF8(closingBoundaryBytes, closingLength);
    if (TYNFailed(result))
        return TYNPLXClientErrors::addErrorMsg(result, cookie, "Closing boundary failed");

    contentLength = 2ull * streamCount + formFieldsLength + closingLength + headersLength + total;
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

    chunked = (contentLength <= kLargestFixedLengthBody && !zip && !zstd) ? 0 : 1;
    TYNPLXClientTracing::PLXprint("INFO", chunked
                                              ? "TYNPLXClient::_buildCheckinRequest PLX Client: CHUNK ON"
                                              : "TYNPLXClient::_buildCheckinRequest PLX Client: CHUNK OFF");

    const unsigned char fileWriteLock = source.isFileWriteLock();
    streamer = new (std::nothrow)
        TYNPLXClientHttpStreamer(fileHeaders, static_cast<int>(streamCount), formFields, formFieldsLength,
                                 closingBoundaryBytes, cookie, &source, chunked, contentLength, boundary,
                                 monitor, fileWriteLock, checksum, zip ? 1 : 0, statistics, zstd);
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
