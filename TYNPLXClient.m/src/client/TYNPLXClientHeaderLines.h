// The names and lines of the request headers and form parts that the client core, the check-in
// and the check-out write: each one defined here once, beside the header helpers of TYNPLXClient
// (TYNPLXClientHeaders.cpp). Internal to the library.
#pragma once

// The agent name every transport client of the library is created with, and the value of both
// its mode arguments.
inline constexpr const char kPLXAgent[] = "Vantorque";
inline constexpr int kPLXClientMode = 1;

// Header names, for look-ups of a reply's headers.
inline constexpr const char kAcceptEncodingName[] = "Accept-Encoding";

// Request header lines, each ending in CR LF.
inline constexpr const char kContentTypePrefix[] = "Content-Type: ";
inline constexpr const char kFormContentTypeLine[] = "Content-Type: application/x-www-form-urlencoded\r\n";
inline constexpr const char kAcceptZstdLine[] = "Accept-Encoding: zstd\r\n";
inline constexpr const char kZstdContentEncodingLine[] = "Content-Encoding: zstd\r\n";
inline constexpr const char kVersionHeaderName[] = "plxversion";
inline constexpr const char kCheckinChecksumLine[] = "networkcheckinchecksum: true\r\n";
inline constexpr const char kCheckoutChecksumLine[] = "networkcheckoutchecksum: true\r\n";

// The option that asks for network checksums on a check-out (also the capability's name).
inline constexpr const char kCheckoutChecksumOption[] = "networkcheckoutchecksum";

// Form parts of a multipart body: the opening of a part's disposition line (the field name
// follows, then "\"\r\n"), and the prefix of the fields that belong to the file server.
inline constexpr const char kFormDataDisposition[] = "Content-Disposition: form-data; name=\"";
inline constexpr const char kPLXFieldPrefix[] = "__plx__";

// What a file server's reply says when a network checksum did not match.
inline constexpr const char kNetworkChecksumError[] = "Network Checksum Error";
