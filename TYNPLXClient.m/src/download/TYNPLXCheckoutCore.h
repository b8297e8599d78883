// The body handling of one check-out, the same for the synchronous check-out (on the caller's
// thread) and the asynchronous one (on the transport's callback thread): the status and the file
// server's headers, the content decoder chosen by Content-Encoding, the body manager chosen by
// Content-Type, every block through the decoder into the manager, and at the end the final status
// to the monitor. Nothing here throws.
#pragma once

#include "TYNFileCommit.h"
#include "TYNHttpClient.h"
#include "TYNIPLXClientMonitorTS.h"
#include "TYNPLXContentDecoder.h"
#include "TYNPLXStreams.h"
#include "TYNSettings.h"

#include <memory>

class MD5ILockBytes;
class TYNPLXClientTracing;
class TYNPLXManagerAsync;

class TYNPLXCheckoutCore final : private TYNPLXContentDecoder::Messages {
public:
    // Where the response headers are looked up: frees buffer, then asks. A negative answer or no
    // buffer means the header is absent; when required, the lookup pushes that through
    // missingHeader.
    class Headers {
    public:
        virtual long lookup(char*& buffer, uint64_t* length, uint64_t* index, unsigned long level,
                            const char* name, unsigned char required) = 0;

    protected:
        ~Headers() = default;
    };

    // Takes a reference on monitor and owns statistics. transportDecodes: the transport already
    // undid the content encoding, so the body is read as it arrives whatever the header says.
    TYNPLXCheckoutCore(TYNOutputStreamSource* sink, unsigned char checksum, TYNIPLXClientMonitorTS* monitor,
                       const TYNUnicodeString& name, TYNPLXClientTracing* statistics, bool transportDecodes);
    TYNPLXCheckoutCore(const TYNPLXCheckoutCore&) = delete;
    TYNPLXCheckoutCore& operator=(const TYNPLXCheckoutCore&) = delete;
    // Still holding the monitor (the transfer never ended): reports "Aborting" with E_FAIL.
    ~TYNPLXCheckoutCore();

    // Reads the status and the headers and sets up decoder and manager. headerBuffer, when not
    // null, receives the last header buffer (the caller frees it).
    long begin(Headers& headers, char** headerBuffer);
    bool headersPending() const { return _headersPending != 0; }
    // The body is an error text (a status other than 200), read as messages block by block.
    bool bodyIsErrorText() const { return _errorBody != 0; }
    // The core takes over the data of the blocks it receives (malloc'd, as the transport delivers
    // them): take and receive set info->data to null when they kept a block, and the digest of a
    // single file hashes the block where it lies instead of copying it.
    void adoptBlocks() { _adoptsBlocks = true; }
    // The settings of the call that started the transfer, for the threads that continue it.
    void keepSettings(TYNSettingSnapshot settings) { _settings = std::move(settings); }
    const TYNSettingSnapshot& settings() const { return _settings; }

    // One block of the response (count 0: the end; a negative status: the transfer failed). The
    // first block reads the headers when begin has not run. done is set at the end of the body.
    long receive(TYNHttpAsyncReceiveInfo* info, unsigned char& done, Headers& headers);

    // What both check-outs do with each block: receive it, and when it failed or ended the body,
    // finish with its status. The time between two blocks counts as reading, the rest as work.
    long take(TYNHttpAsyncReceiveInfo* info, Headers& headers);

    // Ends the transfer: the manager (and with it every store it still holds, uncommitted) goes,
    // then the monitor gets the final status and EndTransfer and is released.
    void finish(long status);
    // Drops the monitor without reporting anything more to it.
    void forget();
    bool holdsMonitor() const { return _monitor != nullptr; }
    // The end of the body may have to wait for a digest that a worker thread is still running:
    // checksums are on and the body is longer than what the digest wrapper hashes by itself.
    bool endMayWaitForDigest() const;

    void push(const TYNUnicodeString& text) override; // name + text to the monitor
    void pushPlain(const TYNUnicodeString& message);  // message as it is
    long missingHeader(long result, const char* name, unsigned char required);

    // The default lookup over a client's response headers.
    static long lookupClientHeader(TYNHttpAsyncClient& client, char*& buffer, uint64_t* length,
                                   uint64_t* index, unsigned long level, const char* name);

private:
    // The buffer and the length of the last header that begin looked up.
    struct HeaderReader {
        Headers& headers;
        char*& buffer;
        uint64_t length = 0;
        uint64_t index = 0;
        long find(unsigned long level, const char* name, unsigned char required);
    };
    // A required header converted from UTF-8 (name is also the converter's what), and an optional
    // one, left empty when absent or empty.
    long _readHeader(HeaderReader& reader, const char* name, TYNUnicodeString& value);
    long _readOptionalHeader(HeaderReader& reader, const char* name, TYNUnicodeString& value);
    long _convert(const HeaderReader& reader, const char* what, TYNUnicodeString& value);

    // The steps of begin, in their order.
    long _readStatus(HeaderReader& reader);
    long _startTransfer(HeaderReader& reader, int& fileCount, uint64_t& totalBytes);
    long _chooseDecoder(HeaderReader& reader);
    long _chooseManager(HeaderReader& reader, uint64_t totalBytes);
    long _initMultipart(TYNUnicodeString& contentType);
    long _initSinglePart(HeaderReader& reader, uint64_t totalBytes);
    long _readFileName(HeaderReader& reader, TYNUnicodeString& fileName);
    long _readZipMarkOrCorelationId(HeaderReader& reader, TYNUnicodeString& corelationId);
    long _openStore(const TYNUnicodeString& fileName, const TYNUnicodeString& corelationId,
                    TYNILockBytes2*& store);
    long _deliver(char*& data, uint64_t length, unsigned char done);
    // Keeps a reference on the digest wrapper of a single file, for the blocks it adopts.
    void _keepDigest(MD5ILockBytes* digest);
    void _dropDigest();

    TYNOutputStreamSource* _sink;
    unsigned char _checksum;
    TYNIPLXClientMonitorTS* _monitor;
    TYNUnicodeString _name;
    TYNPLXClientTracing* _statistics;
    bool _transportDecodes;
    unsigned char _headersPending = 1;
    unsigned char _errorBody = 0;
    unsigned char _zipBody = 0; // single-part body carrying a zip archive of all files
    uint64_t _bodyBytes = 0;    // bytes of the body received so far
    std::unique_ptr<TYNPLXContentDecoder> _decoder;
    TYNPLXManagerAsync* _manager = nullptr;
    bool _adoptsBlocks = false;
    MD5ILockBytes* _digest = nullptr; // a reference of its own, while the manager writes through it
    // The directories the files were committed into, synced once when the transfer ends.
    TYNDirectorySync _directories;
    TYNSettingSnapshot _settings;
};
