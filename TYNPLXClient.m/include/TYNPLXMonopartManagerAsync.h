/// @file
/// Writes a single-part check-out body into one byte store: one file followed by an optional
/// MD5 checksum footer, or one zip archive of all files.
#pragma once

#include "TYNILockBytes2.h"
#include "TYNPLXManagerAsync.h"

class TYNPLXTargetStore;

class TYN_EXPORT TYNPLXMonopartManagerAsync : public TYNPLXManagerAsync {
public:
    /// All 64 bits set: the content length is unknown (zip archive, content up to the end).
    static constexpr uint64_t kUnknownLength = ~uint64_t(0);
    static constexpr uint32_t kZipTailSize = 22; // end-of-central-directory record, no comment

    /// store is open for writing (an MD5ILockBytes when checksum is set); its reference passes
    /// to the manager, which commits it (when the store can) once the file is complete and
    /// verified, and discards it on every other ending.
    TYNPLXMonopartManagerAsync(const TYNPLXMonopartManagerAsync&) = delete;
    TYNPLXMonopartManagerAsync& operator=(const TYNPLXMonopartManagerAsync&) = delete;
    TYNPLXMonopartManagerAsync(uint64_t expectedLength, TYNUnicodeString fileName, TYNILockBytes2* store,
                               TYNIPLXClientMonitorTS* monitor, unsigned char checksum, TYNUnicodeString name,
                               int zip, TYNPLXClientTracing* statistics);
    ~TYNPLXMonopartManagerAsync() override;

    long read(char* data, unsigned int length) override;
    /// Pushes which target failed and why, when its store can tell (after a failed open).
    void reportStoreFailure() { _failWhy(); }

private:
    enum class State { Content, Footer, Done };
    State _state() const;
    long _writeContent(const char* data, unsigned int length, unsigned int& used);
    long _keepFooter(const char* data, unsigned int length);
    void _keepZipTail(const char* data, unsigned int length);
    long _finish();
    long _verifyFooter(const TYNUnicodeString& computed);
    long _verify(const TYNUnicodeString& computed);
    void _failWhy();
    long _fail(const char* text, long code);

    uint64_t _expectedLength;
    TYNPLXTargetStore* _target;
    uint64_t _written = 0;
    TYNUnicodeString _fileName;
    int _zip;
    unsigned char* _zipTail;
};
