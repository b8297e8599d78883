// The store of one check-out target while a body manager writes it: the sink's store, wrapped
// for the digest when the body carries checksums, and the store's commit capability when it has
// one. Whatever ends the file - success, a failure, an abort, the manager's destruction - goes
// through here: commit only after the file was complete and verified, otherwise close, purge,
// discard and release. Nothing here throws.
#pragma once

#include "MD5ILockBytes.h"
#include "TYNILockBytes2.h"
#include "TYNSystem.h"
#include "TYNUnicodeString.h"

#include <new>

class TYNPLXTargetStore {
public:
    TYNPLXTargetStore() = default;
    TYNPLXTargetStore(const TYNPLXTargetStore&) = delete;
    TYNPLXTargetStore& operator=(const TYNPLXTargetStore&) = delete;
    ~TYNPLXTargetStore() { reset(); }

    // Takes over the caller's reference to store; wraps it for the digest when checksum is set
    // (a store that already is a digest wrapper is taken as it is). False when the wrapper could
    // not be made (the store is then released).
    bool adopt(TYNILockBytes2* store, bool checksum) {
        reset();
        if (store == nullptr)
            return false;
        _md5 = dynamic_cast<MD5ILockBytes*>(store);
        if (checksum && _md5 == nullptr) {
            _md5 = new (std::nothrow) MD5ILockBytes(store);
            if (_md5 == nullptr) {
                store->Release();
                return false;
            }
            store = _md5;
        }
        _store = store;
        // The digest wrapper answers for the store it wraps.
        void* capability = nullptr;
        if (_store->QueryInterface(TYN_IID_ILockBytes2Commit, &capability) >= 0 && capability != nullptr)
            _commit = static_cast<TYNILockBytes2Commit*>(capability);
        return true;
    }

    explicit operator bool() const { return _store != nullptr; }
    TYNILockBytes2* operator->() const { return _store; }
    TYNILockBytes2* get() const { return _store; }
    bool hasCommit() const { return _commit != nullptr; }

    long open() { return _store->Open(TYN_OPEN_WRITE_CREATE, TYN_DISPOSITION_CREATE, 0, nullptr); }
    // Closes once; the endings below do not close again.
    long close() {
        _closed = true;
        return _store->Close(0);
    }

    // The digest of what was written (call once, after the store was closed); empty without one.
    TYNUnicodeString digest() { return _md5 != nullptr ? _md5->GetCKSUM() : TYNUnicodeString(); }

    // The file is complete and verified: its content becomes the target's. The store is released
    // whatever the outcome; a failed commit leaves the target as it was.
    long commit() {
        long result = 0;
        if (_commit != nullptr)
            result = _commit->Commit();
        if (result < 0)
            _failure = failure();
        _commit = nullptr;
        reset();
        return result;
    }

    // "<path>: <reason>" of the last operation of the store that failed, when the store can tell;
    // empty otherwise.
    TYNUnicodeString failure() const {
        if (_commit == nullptr)
            return _failure;
        const int error = _commit->LastOsError();
        if (error == 0)
            return TYNUnicodeString();
        return _commit->TargetPath() + ": " + TYNSystemErrorText(static_cast<unsigned long>(error));
    }

    // Every ending other than commit: the written content is dropped, the target keeps its own.
    void reset() {
        if (_store == nullptr)
            return;
        if (!_closed)
            _store->Close(0);
        _closed = false;
        _store->Purge();
        if (_commit != nullptr)
            _commit->Discard();
        _commit = nullptr;
        _store->Release();
        _store = nullptr;
        _md5 = nullptr;
    }

private:
    TYNILockBytes2* _store = nullptr;        // the reference held; the MD5 wrapper when there is one
    MD5ILockBytes* _md5 = nullptr;           // borrowed view of _store
    TYNILockBytes2Commit* _commit = nullptr; // borrowed from the sink's store, which _store keeps alive
    bool _closed = false;
    TYNUnicodeString _failure; // why the last commit failed
};
