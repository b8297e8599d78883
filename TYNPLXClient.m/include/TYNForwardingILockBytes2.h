/// @file
/// A byte store that passes every call to an inner store: the common part of the wrappers that add
/// something to a store (a digest, a document check) and leave the rest of it as it is.
#pragma once

#include "TYNILockBytes2.h"

#include <cstdint>

/// Derived (the wrapper) overrides the calls it adds to and keeps its own reference count, a
/// uint32_t refCount_ that starts at 1, where its fields put it; this base holds the inner store,
/// the first of the fields, and owns one reference to it. Without an inner store every call but
/// AddRef and Release answers E_FAIL.
template <class Derived> class TYNForwardingILockBytes2 : public TYNILockBytes2 {
public:
    /// Takes over the caller's reference to inner.
    explicit TYNForwardingILockBytes2(TYNILockBytes2* inner) : inner_(inner) {}
    TYNForwardingILockBytes2(const TYNForwardingILockBytes2&) = delete;
    TYNForwardingILockBytes2& operator=(const TYNForwardingILockBytes2&) = delete;

    long QueryInterface(const void* iid, void** object) override {
        return inner_ != nullptr ? inner_->QueryInterface(iid, object) : E_FAIL;
    }
    uint32_t AddRef() override { return ++self().refCount_; }
    /// Destroys the wrapper at the last reference.
    uint32_t Release() override {
        if (--self().refCount_ == 0) {
            delete this;
            return 0;
        }
        return self().refCount_;
    }
    long ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) override {
        return inner_ != nullptr ? inner_->ReadAt(offset, buffer, length, done) : E_FAIL;
    }
    long WriteAt(uint64_t offset, const void* data, uint32_t length, uint32_t* written) override {
        return inner_ != nullptr ? inner_->WriteAt(offset, data, length, written) : E_FAIL;
    }
    long Flush() override { return inner_ != nullptr ? inner_->Flush() : E_FAIL; }
    long SetSize(uint64_t size) override { return inner_ != nullptr ? inner_->SetSize(size) : E_FAIL; }
    long LockRegion(uint64_t offset, uint64_t length, uint32_t lockType) override {
        return inner_ != nullptr ? inner_->LockRegion(offset, length, lockType) : E_FAIL;
    }
    long UnlockRegion(uint64_t offset, uint64_t length, uint32_t lockType) override {
        return inner_ != nullptr ? inner_->UnlockRegion(offset, length, lockType) : E_FAIL;
    }
    long Stat(TYNSTATSTG* stat, uint32_t flags) override {
        return inner_ != nullptr ? inner_->Stat(stat, flags) : E_FAIL;
    }
    long Open(uint32_t mode, uint32_t disposition, uint64_t size, void* result) override {
        return inner_ != nullptr ? inner_->Open(mode, disposition, size, result) : E_FAIL;
    }
    long Close(uint32_t flags) override { return inner_ != nullptr ? inner_->Close(flags) : E_FAIL; }
    long Purge() override { return inner_ != nullptr ? inner_->Purge() : E_FAIL; }

protected:
    /// Releases the inner store, after the wrapper's own destructor has run.
    ~TYNForwardingILockBytes2() override {
        if (inner_ != nullptr)
            inner_->Release();
    }

    TYNILockBytes2* inner_;

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};
